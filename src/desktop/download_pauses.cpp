// Alone in its object file, so that a test program can link shorter pauses in its place
// (the linker then never pulls this member from the library).
#include "desktop/download.h"

namespace desktop {
std::span<const std::chrono::milliseconds> resumePauses() { return kResumePauses; }
}  // namespace desktop
