// A test seam of the file operations that another program can block: removing and renaming.
//
// The shipped programs link a no-op (held_fault.cpp, alone in its object file). Test programs
// link their own definition (tests/support/held_faults.cpp), which makes chosen attempts fail
// exactly as if another program held the file, so the retries above can be shown without one.
#pragma once

#include <string>

namespace platform {

// True when this attempt to remove or rename path is to fail as held by another program.
bool heldFault(const std::string& path);

}  // namespace platform
