// korvex-release pack: a component archive from a directory tree, byte for byte the same whenever the
// tree holds the same names and bytes, so that a release can be rebuilt and checked, and a delta
// made against an archive that can be made again.
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "desktop/archive/entry_name_internal.h"
#include "release_tool.h"

namespace release_tool {
namespace {

namespace fs = std::filesystem;

int usage(const std::string& why) {
  std::fprintf(stderr, "korvex-release pack: %s (see korvex-release --help)\n", why.c_str());
  return 2;
}

// Every file and empty directory under dir, by name in byte order; false with a message for
// anything that a component archive cannot hold the same way on every system.
bool collect(const fs::path& dir, std::vector<PackEntry>& out, std::string& error) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.lexically_relative(dir).generic_string();
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    PackEntry e{.name = name, .path = path.string()};
    if (fs::is_symlink(st)) {
      error = name + " is a symbolic link; an archive holds files and directories only";
      return false;
    }
    if (fs::is_directory(st)) {
      e.dir = true;
      e.empty = fs::is_empty(path, ec);
    } else if (fs::is_regular_file(st)) {
      e.executable = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
    } else {
      error = name + " is neither a file nor a directory";
      return false;
    }
    if (!base::ValidUtf8(name)) {
      error = name + ": a name in an archive must be UTF-8";
      return false;
    }
    // The shell's reader takes '\' as a separator too, and a colon names a drive or stream on Windows.
    if (name.find_first_of("\\:") != std::string::npos) {
      error = name + ": a name with a backslash or colon would unpack differently on Windows";
      return false;
    }
    out.push_back(std::move(e));
  }
  if (ec) {
    error = "cannot list " + dir.string() + ": " + ec.message();
    return false;
  }
  std::sort(out.begin(), out.end(), [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
  // Unpacking refuses names Windows reads as another file or a device, and two names of one file.
  std::vector<desktop::NamedEntry> named;
  for (const PackEntry& e : out) named.push_back({e.name, e.dir});
  if (std::string why = desktop::EntryNamesProblem(named); !why.empty()) {
    error = why;
    return false;
  }
  std::erase_if(out, [](const PackEntry& e) { return e.dir && !e.empty; });  // parents are made for their files
  return true;
}

}  // namespace

bool WriteArchive(const std::string& path, const std::vector<PackEntry>& entries, int level, std::string& error) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) {
    error = "cannot create " + path;
    return false;
  }
  auto fail = [&](const std::string& what) {
    error = what + ": " + zip_strerror(zip);
    zip_discard(zip);
    return false;
  };
  // 1980-01-01 00:00, the first time a zip can record: no file time reaches the archive.
  constexpr zip_uint16_t kDosTime = 0, kDosDate = (0 << 9) | (1 << 5) | 1;
  for (const PackEntry& e : entries) {
    zip_int64_t index;
    if (e.dir) {
      index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = e.data ? zip_source_buffer(zip, e.data->data(), e.data->size(), 0)
                                    : zip_source_file(zip, e.path.c_str(), 0, -1);  // -1: to the end
      index = source ? zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) return fail("cannot add " + e.name);
    const auto i = static_cast<zip_uint64_t>(index);
    // Only what the shell uses of a mode: a directory, or a file that may be run or not.
    const zip_uint32_t mode = e.dir ? 040755u : e.executable ? 0100755u : 0100644u;
    if (zip_file_set_dostime(zip, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
        (!e.dir && zip_set_file_compression(zip, i, level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                            static_cast<zip_uint32_t>(level)) != 0)) {
      return fail("cannot describe " + e.name);
    }
  }
  if (zip_close(zip) != 0) return fail("cannot write " + path);  // the files are read only now
  return true;
}

bool ReplaceFile(const std::string& tmp, const std::string& path, std::string& error) {
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (!ec) return true;
  fs::remove(tmp, ec);
  error = "cannot rename " + tmp + " to " + path;
  return false;
}

int RunPack(const std::vector<std::string>& args) {
  std::string dir, out;
  int level = 9;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--dir" && i + 1 < args.size()) {
      dir = args[++i];
    } else if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--level" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (v.size() != 1 || v[0] < '0' || v[0] > '9') return usage("--level is a digit from 0 (stored) to 9");
      level = v[0] - '0';
    } else {
      return usage("unknown argument " + args[i]);
    }
  }
  if (dir.empty() || out.empty()) return usage("--dir and --out are required");
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "korvex-release pack: %s is not a directory\n", dir.c_str());
    return 1;
  }
  std::vector<PackEntry> entries;
  std::string error;
  // Written beside the target and renamed, so a file host never serves half an archive.
  const std::string tmp = out + ".tmp";
  bool ok = collect(dir, entries, error) && WriteArchive(tmp, entries, level, error) && ReplaceFile(tmp, out, error);
  Digest digest;
  if (ok && !DigestFile(out, digest)) {
    error = "cannot read " + out;
    ok = false;
  }
  if (!ok) {
    fs::remove(tmp, ec);
    std::fprintf(stderr, "korvex-release pack: %s\n", error.c_str());
    return 1;
  }
  std::printf("Sha256 %s\nSize %llu\n", digest.hex.c_str(), static_cast<unsigned long long>(digest.size));
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace release_tool
