// Alone in its object file: a test program links its own faultPoint in its place (why and how:
// tests/support/CMakeLists.txt).
#include "desktop/fault_point_internal.h"

namespace desktop {
void faultPoint(std::string_view, std::int64_t) {}
}  // namespace desktop
