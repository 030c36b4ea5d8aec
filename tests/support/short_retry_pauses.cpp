// DescribeRetryPauses for a test build of the updater, in place of the shipped 1 s and
// 3 s (see src/desktop/retry_pauses.cpp): the same further tries, so that a test of a busy
// API takes no seconds.
#include <array>

#include "desktop/check.h"

namespace desktop {

std::span<const std::chrono::milliseconds> DescribeRetryPauses() {
  static constexpr std::array<std::chrono::milliseconds, 2> kPauses{std::chrono::milliseconds(50),
                                                                    std::chrono::milliseconds(50)};
  return kPauses;
}

}  // namespace desktop
