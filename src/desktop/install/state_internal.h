// The installed-state file, for the module and its tests: its record, its exact bytes and
// its writers (temporary file, then rename).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/install/state.h"
#include "er/er.h"

namespace desktop {

// Members keep the product's shared design names.
struct InstalledState {
  std::int64_t SchemaVersion = 1;
  std::string CurrentApp{};    // application pointer; always written
  std::string CurrentShell{};  // shell pointer; omitted from the file when empty
  // The pointers that were current before the last switch of each kind, kept so that the
  // launcher has a whole version to fall back to; omitted from the file when empty.
  std::string PreviousApp{};
  std::string PreviousShell{};
  // The highest release serial this install directory has accepted (a build with release keys
  // alone writes it); omitted from the file when 0, so an unkeyed build's file is unchanged.
  std::int64_t ReleaseSerial = 0;
};

// The state in the install directory. A missing, unreadable or malformed file, or one
// of another schema, reads as the empty state. Never fails.
InstalledState ReadState(const std::string& installDir);
// The file's exact bytes for st: two-space indentation, keys in order, one line feed.
std::string EncodeState(const InstalledState& st);
// Writes state.json.tmp and renames it over state.json. File-system errors are
// returned unchanged.
er::Error WriteState(const std::string& installDir, InstalledState st);
// Records the application pointer, keeping the shell pointers. A pointer that differs from the
// current one makes the current one previous.
er::Error CommitApp(const std::string& installDir, std::string_view pointer);
// Records the shell pointer shell/<id>/<version>, keeping the application pointers; the
// current shell pointer becomes previous as in CommitApp.
er::Error CommitShell(const std::string& installDir, std::string_view id, std::string_view version);
// Raises releaseSerial to serial, keeping everything else; never lowers it (nothing is written then).
er::Error RaiseReleaseSerial(const std::string& installDir, std::int64_t serial);

}  // namespace desktop
