// korvex-release bundle: the archive a user downloads and unpacks to install Korvex, holding
// the two shell programs and nothing else. The launcher bootstraps everything else.
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "release_tool.h"

namespace release_tool {
namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "korvex-release bundle: %s (see korvex-release --help)\n", why.c_str());
  return 2;
}

// Writes the programs into a new zip at path; false with a message on any failure.
bool writeZip(const std::string& path, const std::string& programs, std::string& error) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (zip == nullptr) {
    error = "cannot create " + path;
    return false;
  }
  for (const char* name : {"launcher.exe", "update.exe"}) {
    const std::string file = programs + "/" + name;
    zip_source_t* source = zip_source_file(zip, file.c_str(), 0, -1);  // -1: to the end
    const zip_int64_t index = source ? zip_file_add(zip, name, source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      zip_source_free(source);
      error = "cannot add " + file + ": " + zip_strerror(zip);
      zip_discard(zip);
      return false;
    }
    // Executable for whoever unpacks it on a system that keeps modes.
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
  }
  if (zip_close(zip) != 0) {  // the files are read and the archive written only now
    error = "cannot write " + path + ": " + zip_strerror(zip);
    zip_discard(zip);
    return false;
  }
  return true;
}

}  // namespace

int RunBundle(const std::vector<std::string>& args) {
  std::string programs, out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--programs" && i + 1 < args.size()) {
      programs = args[++i];
    } else if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else {
      return usage("unknown argument " + args[i]);
    }
  }
  if (programs.empty() || out.empty()) return usage("--programs and --out are required");
  std::error_code ec;
  for (const char* name : {"launcher.exe", "update.exe"}) {
    if (!std::filesystem::is_regular_file(programs + "/" + name, ec)) {
      std::fprintf(stderr, "korvex-release bundle: %s/%s is missing\n", programs.c_str(), name);
      return 1;
    }
  }
  // Built beside the target and renamed, so a download page never serves half an archive.
  const std::string tmp = out + ".tmp";
  std::filesystem::remove(tmp, ec);
  std::string error;
  if (!writeZip(tmp, programs, error)) {
    std::filesystem::remove(tmp, ec);
    std::fprintf(stderr, "korvex-release bundle: %s\n", error.c_str());
    return 1;
  }
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    std::fprintf(stderr, "korvex-release bundle: cannot rename %s: %s\n", tmp.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace release_tool
