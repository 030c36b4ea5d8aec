// Alone in its object file, so that a test program can link its own heldFault in its place.
#include "platform/held_fault_internal.h"

namespace platform {
bool heldFault(const std::string&) { return false; }
}  // namespace platform
