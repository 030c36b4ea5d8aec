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
  std::string CurrentApp;    // application pointer; always written
  std::string CurrentShell;  // shell pointer; omitted from the file when empty
};

// The state in the install directory. A missing, unreadable or malformed file, or one
// of another schema, reads as the empty state. Never fails.
InstalledState ReadState(const std::string& installDir);
// The file's exact bytes for st: two-space indentation, keys in order, one line feed.
std::string EncodeState(const InstalledState& st);
// Writes state.json.tmp and renames it over state.json. File-system errors are
// returned unchanged.
er::Error WriteState(const std::string& installDir, InstalledState st);
// Records the application pointer, keeping the shell pointer.
er::Error CommitApp(const std::string& installDir, std::string_view pointer);
// Records the shell pointer shell/<id>/<version>, keeping the application pointer.
er::Error CommitShell(const std::string& installDir, std::string_view id, std::string_view version);

}  // namespace desktop
