/*
 * Builds the paths inside the install directory and converts between them and the relative
 * pointers kept in the state file. Pointers are written with forward slashes, but reading accepts
 * both kinds, so comparisons go through sameAppPointer and file access through pointerToNative.
 * Apart from the file checks, these functions work on text alone and do not touch the disk.
 */
#include "desktop/install/layout_internal.h"

#include <algorithm>

#include "base/path.h"
#include "base/unicode.h"
#include "platform/fs.h"

namespace desktop {

extern const char kShellVersionSetting[];  // shell_version.cpp

std::string AppBinaryName() { return "korvex.exe"; }

std::string CurrentShellVersion() { return base::Trimmed(kShellVersionSetting); }

std::string LauncherPath(const std::string& installDir) { return base::path::Join({installDir, kLauncherName}); }
std::string UpdaterPath(const std::string& installDir) { return base::path::Join({installDir, kUpdaterName}); }
std::string UpdaterNewPath(const std::string& installDir) { return base::path::Join({installDir, kUpdaterNewName}); }
std::string StatePath(const std::string& installDir) { return base::path::Join({installDir, kStateFileName}); }

// Korvex with version " 1.2.0 " becomes app/korvex/1.2.0 once trimmed. The empty result for a
// blank id keeps a pointer from being built without its middle part.
std::string AppDirRel(std::string_view id, std::string_view version) {
  const std::string i = base::Trimmed(id);
  if (i.empty()) return {};
  return "app/" + i + "/" + base::Trimmed(version);
}

std::string ShellDirRel(std::string_view id, std::string_view version) {
  const std::string i = base::Trimmed(id);
  if (i.empty()) return {};
  return "shell/" + i + "/" + base::Trimmed(version);
}

std::string AppDirPath(const std::string& installDir, std::string_view version) {
  return base::path::Join({installDir, "app", std::string(kAppId), base::Trimmed(version)});
}

std::string ShellDir(const std::string& installDir, std::string_view id, std::string_view version) {
  const std::string i = base::Trimmed(id);
  if (i.empty()) return {};
  return base::path::Join({installDir, "shell", i, base::Trimmed(version)});
}

std::string RuntimeDir(const std::string& installDir, std::string_view id, std::string_view version) {
  return base::path::Join({installDir, "runtime", base::Trimmed(id), base::Trimmed(version)});
}

std::optional<std::string> resolveRuntimeBinary(const std::string& installDir, std::string_view id,
                                                std::string_view version, std::string_view fileName) {
  const std::string p = base::path::Join({RuntimeDir(installDir, id, version), std::string(fileName)});
  if (!programFileExists(p)) return {};
  return p;
}

// Splits at each slash and wants exactly three parts: app\korvex\1.2.0 gives 1.2.0, while a
// leading slash adds an empty first part and so gives nothing.
std::string VersionFromAppPointer(std::string_view pointer) {
  std::string p = base::Trimmed(pointer);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return {};
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  for (;;) {
    const std::size_t slash = rest.find('/');
    // In the last round slash is npos, and substr then takes all that is left.
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() != 3 || parts[0] != "app") return {};
  return std::string(parts[2]);
}

// Two blank pointers compare equal, so a caller for whom blank means "no version" must test for
// that first.
bool sameAppPointer(std::string_view a, std::string_view b) {
  // Pointers are Windows-style relative paths in both builds.
  auto norm = [](std::string_view p) {
    std::string s = base::Trimmed(p);
    std::replace(s.begin(), s.end(), '/', '\\');
    return base::path::Windows::Clean(s);
  };
  return norm(a) == norm(b);
}

// A directory passes too; use programFileExists for something that is to be started.
bool fileExists(const std::string& path) { return platform::Stat(path).has_value(); }

bool programFileExists(const std::string& path) {
  auto st = platform::Stat(path);
  return st && !st->is_dir;
}

// Changes separators only: white space and dot segments stay as they are, unlike in
// sameAppPointer.
std::string pointerToNative(std::string_view pointer) {
  std::string p(pointer);
  for (char& c : p) {
    if (c == '/' || c == '\\') c = platform::kPathSeparator;
  }
  return p;
}

}  // namespace desktop
