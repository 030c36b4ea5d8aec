// korvex-release make: the data of DescribeClientRelease for a set of component archives.
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "desktop/archive/entry_name_internal.h"
#include "desktop/release/kind_internal.h"
#include "release_tool.h"

namespace release_tool {
namespace {

struct ComponentArg {
  std::string kind, id, version, archive;
  bool required = true;
};

// Splits the first three colon-separated fields of text into a, b and c; the rest, colons and
// all, is returned (a path). Nothing when text has fewer than three colons.
std::optional<std::string> splitThreeFields(const std::string& text, std::string& a, std::string& b, std::string& c) {
  std::string rest = text;
  for (std::string* f : {&a, &b, &c}) {
    const auto colon = rest.find(':');
    if (colon == std::string::npos) return std::nullopt;
    *f = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  return rest;
}

// KIND:ID:VERSION:ARCHIVE[:optional]; the archive path is everything after the third colon,
// so paths with colons work unless they end in ":optional".
bool parseComponent(const std::string& text, ComponentArg& c) {
  std::optional<std::string> rest = splitThreeFields(text, c.kind, c.id, c.version);
  if (!rest) return false;
  const std::string optional = ":optional";
  if (rest->size() > optional.size() && rest->ends_with(optional)) {
    c.required = false;
    rest->resize(rest->size() - optional.size());
  }
  c.archive = *rest;
  return !c.kind.empty() && !c.version.empty() && !c.archive.empty();
}

// KIND:ID:FROM:FILE: a delta package for the component of that kind and id, starting from the
// version FROM; the file path is everything after the third colon.
struct DeltaArg {
  std::string kind, id, from, file;
};

bool parseDelta(const std::string& text, DeltaArg& d) {
  std::optional<std::string> rest = splitThreeFields(text, d.kind, d.id, d.from);
  if (!rest) return false;
  d.file = *rest;
  return !d.kind.empty() && !d.from.empty() && !d.file.empty();
}

int usage(const char* why) {
  std::fprintf(stderr, "korvex-release make: %s (see korvex-release --help)\n", why);
  return 2;
}

// What make is asked for.
struct MakeArgs {
  std::string latest, min, notes, out, signKey, platform, serial, expiresIn = "90", expiresAt;
  bool neverExpires = false;
  std::string urlBase = std::string(kBasePlaceholder) + "/files";
  bool mandatory = false;
  std::vector<ComponentArg> components;
  std::vector<DeltaArg> deltas;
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
    } else if (a == "--never-expires") {
      m.neverExpires = true;
    } else if (a == "--latest" || a == "--min" || a == "--notes" || a == "--url-base" || a == "--out" ||
               a == "--sign-key" || a == "--platform" || a == "--serial" || a == "--expires-in" ||
               a == "--expires-at") {
      std::string& into = a == "--latest"       ? m.latest
                          : a == "--min"        ? m.min
                          : a == "--notes"      ? m.notes
                          : a == "--url-base"   ? m.urlBase
                          : a == "--out"        ? m.out
                          : a == "--platform"   ? m.platform
                          : a == "--serial"     ? m.serial
                          : a == "--expires-in" ? m.expiresIn
                          : a == "--expires-at" ? m.expiresAt
                                                : m.signKey;
      if (!value(into)) return usage(("missing value of " + a).c_str());
    } else if (a == "--component") {
      std::string text;
      ComponentArg c;
      if (!value(text) || !parseComponent(text, c)) return usage("a component is KIND:ID:VERSION:ARCHIVE[:optional]");
      m.components.push_back(c);
    } else if (a == "--delta") {
      std::string text;
      DeltaArg d;
      if (!value(text) || !parseDelta(text, d)) return usage("a delta is KIND:ID:FROM:FILE");
      m.deltas.push_back(d);
    } else {
      return usage(("unknown argument " + a).c_str());
    }
  }
  if (m.latest.empty()) return usage("--latest is required");
  if (m.components.empty()) return usage("at least one --component is required");
  for (const DeltaArg& d : m.deltas) {
    const bool named = std::any_of(m.components.begin(), m.components.end(), [&](const ComponentArg& c) {
      return desktop::NormalizeKind(c.kind) == desktop::NormalizeKind(d.kind) && c.id == d.id;
    });
    if (!named) return usage(("the delta " + d.file + " names no component " + d.kind + ":" + d.id).c_str());
  }
  while (!m.urlBase.empty() && m.urlBase.back() == '/') m.urlBase.pop_back();
  if (m.signKey.empty() && (!m.platform.empty() || !m.serial.empty())) {
    return usage("--platform and --serial belong to a signed statement: give --sign-key");
  }
  if (!m.signKey.empty() && (m.platform.empty() || m.serial.empty())) {
    return usage("--sign-key needs --platform (windows-amd64) and --serial");
  }
  return 0;
}

bool holdsControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
}

// The UTC time days from now, as a statement's Expires.
std::string expiryIn(long long days) {
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The statement's Serial and Expires from the arguments: 0, or the status of a bad command line.
int statementValues(const MakeArgs& m, long long& serial, std::string& expires) {
  std::size_t used = 0;
  try {
    serial = std::stoll(m.serial, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != m.serial.size() || serial < 1) return usage("--serial is an integer of at least 1");
  if (m.neverExpires) {
    expires.clear();
  } else if (!m.expiresAt.empty()) {
    // Taken as given: the shell refuses what is not YYYY-MM-DDTHH:MM:SSZ, verify reports it.
    expires = m.expiresAt;
  } else {
    long long days = 0;
    try {
      days = std::stoll(m.expiresIn, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != m.expiresIn.size() || days < 1) return usage("--expires-in is a number of days of at least 1");
    expires = expiryIn(days);
  }
  return 0;
}

// The bytes of every entry of the archive at path that unpacking leaves as a file named update.exe
// (its last name element equal to it ignoring letter case, as the updater finds it). False, with a
// message, when the archive cannot be read or holds names that unpacking refuses: a name Windows
// reads as another file ("update.exe.") or two names of one file would leave another program as
// update.exe than the one looked at here.
bool updaterPrograms(const std::string& path, std::vector<std::string>& out, std::string& error) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  error = "cannot read " + path + " as a zip archive";
  if (zip == nullptr) return false;
  std::unique_ptr<zip_t, decltype(&zip_discard)> owner(zip, zip_discard);
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) return false;
    names.emplace_back(raw);
  }
  std::vector<desktop::NamedEntry> named;
  for (const std::string& name : names) {
    named.push_back({name, !name.empty() && (name.back() == '/' || name.back() == '\\')});
  }
  if (std::string why = desktop::EntryNamesProblem(named); !why.empty()) {
    error = path + ": " + why;
    return false;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::size_t slash = name.find_last_of("/\\");
    if (!base::EqualFold(name.substr(slash == std::string::npos ? 0 : slash + 1), "update.exe")) continue;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(zip_fopen_index(zip, i, 0), zip_fclose);
    if (!in) return false;
    std::string bytes;
    std::vector<char> buf(1 << 20);
    for (zip_int64_t n; (n = zip_fread(in.get(), buf.data(), buf.size())) > 0;) bytes.append(buf.data(), n);
    out.push_back(std::move(bytes));
  }
  return true;
}

// A shell signed with a key its own updater does not trust would lock every client out of the
// next release, and one with a keyless updater would stop checking: the key's text is compiled
// into update.exe, so its bytes tell. 0, or the exit status after saying why.
int checkShellTrustsKey(const ComponentArg& c, const Signer& signer) {
  std::vector<std::string> programs;
  std::string error;
  if (!updaterPrograms(c.archive, programs, error)) {
    std::fprintf(stderr, "korvex-release make: %s\n", error.c_str());
    return 1;
  }
  const std::string key = signer.PublicKey();
  if (programs.empty()) {
    std::fprintf(stderr, "korvex-release make: the shell archive %s holds no update.exe\n", c.archive.c_str());
    return 1;
  }
  for (const std::string& program : programs) {
    if (program.find(key) == std::string::npos) {
      std::fprintf(stderr,
                   "korvex-release make: refusing to sign the shell %s: its update.exe does not trust the signing "
                   "key %s (build it with KORVEX_RELEASE_PUBLIC_KEYS naming that key)\n",
                   c.archive.c_str(), key.c_str());
      return 1;
    }
  }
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
  // A control character (a line feed above all) inside a signed value would let two different
  // releases share one statement text; the shell refuses such a statement.
  if (holdsControl(m.latest) || holdsControl(m.platform)) {
    return usage("a signed release's latest version and platform cannot contain control characters");
  }
  for (const ComponentArg& c : m.components) {
    if (holdsControl(c.kind) || holdsControl(c.id) || holdsControl(c.version)) {
      return usage("a signed component's kind, id and version cannot contain control characters");
    }
  }
  for (const DeltaArg& d : m.deltas) {
    if (holdsControl(d.from)) return usage("a signed delta's version cannot contain control characters");
  }
  for (const ComponentArg& c : m.components) {
    if (desktop::NormalizeKind(c.kind) != "shell") continue;
    if (int status = checkShellTrustsKey(c, signer); status != 0) return status;
  }
  return 0;
}

// A component's release data: its archive's digest and size and its address under the URL base.
// False, after saying why, when it cannot be made.
bool componentData(const ComponentArg& c, const MakeArgs& m, nlohmann::ordered_json& j) {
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
  for (const DeltaArg& delta : m.deltas) {
    if (desktop::NormalizeKind(delta.kind) != desktop::NormalizeKind(c.kind) || delta.id != c.id) continue;
    Digest dd;
    if (!DigestFile(delta.file, dd)) {
      std::fprintf(stderr, "korvex-release make: cannot read %s\n", delta.file.c_str());
      return false;
    }
    // The updater passes over a package no smaller than the archive; listing it would only mislead.
    if (dd.size >= d.size) {
      std::fprintf(stderr,
                   "korvex-release make: the delta %s (%llu bytes) is not smaller than the archive %s (%llu bytes)\n",
                   delta.file.c_str(), static_cast<unsigned long long>(dd.size), c.archive.c_str(),
                   static_cast<unsigned long long>(d.size));
      return false;
    }
    nlohmann::ordered_json dj;
    dj["From"] = delta.from;
    dj["Url"] = m.urlBase + "/" + std::filesystem::path(delta.file).filename().string();
    dj["Sha256"] = dd.hex;
    dj["Size"] = dd.size;
    j["Deltas"].push_back(dj);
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
  std::vector<StatementComponent> signedComponents;
  for (const ComponentArg& c : m.components) {
    nlohmann::ordered_json j;
    if (!componentData(c, m, j)) return 1;
    StatementComponent sc{c.kind,    c.id, c.version, j["Sha256"].get<std::string>(), j["Size"].get<long long>(),
                          c.required};
    if (j.contains("Deltas")) {
      for (const auto& d : j["Deltas"]) {
        sc.deltas.push_back({d["From"].get<std::string>(), d["Sha256"].get<std::string>(), d["Size"].get<long long>()});
      }
    }
    signedComponents.push_back(std::move(sc));
    release["Components"].push_back(j);
  }
  if (!m.signKey.empty()) {
    long long serial = 0;
    std::string expires;
    if (int status = statementValues(m, serial, expires); status != 0) return status;
    const std::string signature = signer.Sign(StatementText(m.platform, serial, expires, m.latest, signedComponents));
    if (signature.empty()) {
      std::fprintf(stderr, "korvex-release make: cannot sign the release\n");
      return 1;
    }
    release["Platform"] = m.platform;
    release["Serial"] = serial;
    release["Expires"] = expires;
    release["Signature"] = signature;
  }
  return writeRelease(release.dump(2) + "\n", m.out);
}

}  // namespace release_tool
