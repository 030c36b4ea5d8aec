// resumePauses for the test programs, in place of the shipped 1, 2, 4, 8 and 8 s (see
// src/desktop/download_pauses.cpp): the same five further tries, a hundredth as long, so
// that a download that always breaks off fails within a quarter of a second.
#include <array>

#include "desktop/download.h"

namespace desktop {

std::span<const std::chrono::milliseconds> resumePauses() {
  using std::chrono::milliseconds;
  static constexpr std::array<milliseconds, 5> kShort{milliseconds(10), milliseconds(20), milliseconds(40),
                                                      milliseconds(80), milliseconds(80)};
  return kShort;
}

}  // namespace desktop
