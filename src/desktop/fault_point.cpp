// Alone in its object file, so that a test program can link its own faultPoint in its place
// (the linker then never pulls this member from the library).
#include "desktop/fault_point.h"

namespace desktop {
void faultPoint(std::string_view, std::int64_t) {}
}  // namespace desktop
