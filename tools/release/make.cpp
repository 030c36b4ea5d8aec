// korvex-release make: the data of DescribeClientRelease for a set of component archives.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "release_tool.h"

namespace release_tool {
namespace {

struct ComponentArg {
  std::string kind, id, version, archive;
  bool required = true;
};

// KIND:ID:VERSION:ARCHIVE[:optional]; the archive path is everything after the third colon,
// so paths with colons work unless they end in ":optional".
bool parseComponent(const std::string& text, ComponentArg& c) {
  std::string rest = text;
  std::string* fields[] = {&c.kind, &c.id, &c.version};
  for (std::string* f : fields) {
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return false;
    *f = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  const std::string optional = ":optional";
  if (rest.size() > optional.size() && rest.ends_with(optional)) {
    c.required = false;
    rest.resize(rest.size() - optional.size());
  }
  c.archive = rest;
  return !c.kind.empty() && !c.version.empty() && !c.archive.empty();
}

int usage(const char* why) {
  std::fprintf(stderr, "korvex-release make: %s (see korvex-release --help)\n", why);
  return 2;
}

// What make is asked for.
struct MakeArgs {
  std::string latest, min, notes, out, signKey;
  std::string urlBase = std::string(kBasePlaceholder) + "/files";
  bool mandatory = false;
  std::vector<ComponentArg> components;
};

// Reads make's arguments into m: 0, or the status of a bad command line.
int parseMakeArgs(const std::vector<std::string>& args, MakeArgs& m) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (a == "--mandatory") {
      m.mandatory = true;
    } else if (a == "--latest" || a == "--min" || a == "--notes" || a == "--url-base" || a == "--out" ||
               a == "--sign-key") {
      std::string& into = a == "--latest"     ? m.latest
                          : a == "--min"      ? m.min
                          : a == "--notes"    ? m.notes
                          : a == "--url-base" ? m.urlBase
                          : a == "--out"      ? m.out
                                              : m.signKey;
      if (!value(into)) return usage(("missing value of " + a).c_str());
    } else if (a == "--component") {
      std::string text;
      ComponentArg c;
      if (!value(text) || !parseComponent(text, c)) return usage("a component is KIND:ID:VERSION:ARCHIVE[:optional]");
      m.components.push_back(c);
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (m.latest.empty()) return usage("--latest is required");
  if (m.components.empty()) return usage("at least one --component is required");
  while (!m.urlBase.empty() && m.urlBase.back() == '/') m.urlBase.pop_back();
  return 0;
}

// The release owner's key, when make signs: 0, or the exit status.
int loadSigner(const MakeArgs& m, Signer& signer) {
  if (m.signKey.empty()) return 0;
  std::string error;
  if (!signer.Load(m.signKey, error)) {
    std::fprintf(stderr, "korvex-release make: %s\n", error.c_str());
    return 1;
  }
  // A line feed inside a signed value would let two different components share one
  // signing text.
  for (const ComponentArg& c : m.components) {
    if ((c.kind + c.id + c.version).find('\n') != std::string::npos) {
      return usage("a signed component's kind, id and version cannot contain a line feed");
    }
  }
  return 0;
}

// A component's release data: its archive's digest and size, its address under the URL
// base, and its signature when make signs. False, after saying why, when it cannot be made.
bool componentData(const ComponentArg& c, const MakeArgs& m, const Signer& signer, nlohmann::ordered_json& j) {
  Digest d;
  if (!DigestFile(c.archive, d)) {
    std::fprintf(stderr, "korvex-release make: cannot read %s\n", c.archive.c_str());
    return false;
  }
  j["Id"] = c.id;
  j["Kind"] = c.kind;
  j["Version"] = c.version;
  j["Url"] = m.urlBase + "/" + std::filesystem::path(c.archive).filename().string();
  j["Sha256"] = d.hex;
  j["Size"] = d.size;
  j["Required"] = c.required;
  if (!m.signKey.empty() && SignsKind(c.kind)) {
    const std::string signature =
        signer.Sign(SigningText(c.kind, c.id, c.version, d.hex, static_cast<long long>(d.size)));
    if (signature.empty()) {
      std::fprintf(stderr, "korvex-release make: cannot sign %s\n", c.archive.c_str());
      return false;
    }
    j["Signature"] = signature;
  }
  return true;
}

// Writes the release data to out, or to the standard output without one: the exit status.
int writeRelease(const std::string& text, const std::string& out) {
  if (out.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Written beside the target and renamed, so a running stand-in never reads half a file.
  const std::string tmp = out + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) {
      std::fprintf(stderr, "korvex-release make: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::fprintf(stderr, "korvex-release make: cannot rename %s: %s\n", tmp.c_str(), ec.message().c_str());
    std::filesystem::remove(tmp, ec);
    return 1;
  }
  return 0;
}

}  // namespace

int RunMake(const std::vector<std::string>& args) {
  MakeArgs m;
  if (int status = parseMakeArgs(args, m); status != 0) return status;
  Signer signer;
  if (int status = loadSigner(m, signer); status != 0) return status;

  nlohmann::ordered_json release;
  release["Latest"] = m.latest;
  release["Min"] = m.min;
  release["Mandatory"] = m.mandatory;
  release["Notes"] = m.notes;
  release["ManifestVersion"] = 1;
  release["Components"] = nlohmann::ordered_json::array();
  for (const ComponentArg& c : m.components) {
    nlohmann::ordered_json j;
    if (!componentData(c, m, signer, j)) return 1;
    release["Components"].push_back(j);
  }
  return writeRelease(release.dump(2) + "\n", m.out);
}

}  // namespace release_tool
