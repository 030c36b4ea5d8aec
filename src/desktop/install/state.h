// The installed-state file state.json: which application and shell versions are current.
// Only the updater writes it (state_internal.h); the launcher only reads it.
#pragma once

#include <string>

namespace desktop {

// The trimmed application pointer of state.json; empty when the file is missing, unreadable,
// malformed or of another schema.
std::string ReadCurrent(const std::string& installDir);

}  // namespace desktop
