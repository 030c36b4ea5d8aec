// The release manifest returned for "DescribeClientRelease": its records. The parser that
// accepts or refuses it and the normalised kind and apply order of a component are the
// module's own (release_internal.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace desktop {

// The manifest's records. Members keep the product's shared design names (the JSON keys' spelling).

// A delta package that turns the installed version From into its component's version; used only
// when From is what is installed, and any doubt about it falls back to the component's own archive.
struct Delta {
  std::string From{};
  std::string Url{};      // the package
  std::string Sha256{};   // 64 hex digits, any case, blanks around ignored
  std::int64_t Size = 0;  // bound and progress total, as the component's Size

  bool operator==(const Delta&) const = default;
};

// One downloadable part of a release.
struct Component {
  // Members that callers may leave out of a designated initializer carry {}.
  std::string Id{};             // directory level for "runtime" and "shell"; unused for "app"
  std::string Kind{};           // compare through componentKind only
  std::string Version{};        // last directory level of the install location (trimmed)
  std::string Url{};            // the zip archive
  std::string Sha256{};         // 64 hex digits, any case, blanks around ignored
  std::int64_t Size = 0;        // progress total when the download has no length
  bool Required = false;        // an uninstallable required kind makes the release unusable
  std::vector<Delta> Deltas{};  // in the server's order; older shells ignore them

  bool operator==(const Component&) const = default;
};

// One manifest, as the server sent it (nothing trimmed or normalised).
struct Release {
  std::string Latest{};
  std::string Min{};
  bool Mandatory = false;
  std::string Notes{};
  std::int64_t ManifestVersion = 0;
  std::vector<Component> Components{};  // in the server's order
  // The release owner's signed statement over the whole release (signature_internal.h).
  // Older shells ignore these members; all may be absent.
  std::string Platform{};   // os-arch, as ReleasePlatform()
  std::int64_t Serial = 0;  // 0 when absent
  std::string Expires{};    // UTC "YYYY-MM-DDTHH:MM:SSZ"; empty: never
  std::string Signature{};  // base64 of r || s
  // A statement member of the wrong type: the statement is malformed, the manifest still usable.
  bool StatementMistyped = false;

  bool operator==(const Release&) const = default;
};

// The identity the updater sends with the check, and so the platform a statement must name.
inline constexpr const char* kClientOs = "windows";
inline constexpr const char* kClientArch = "amd64";
std::string ReleasePlatform();  // "windows-amd64"

// True when this program was built with release keys (KORVEX_RELEASE_PUBLIC_KEYS).
bool TrustsReleaseKeys();

}  // namespace desktop
