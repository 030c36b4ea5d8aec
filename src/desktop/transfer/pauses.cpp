// The pauses between tries, alone in their object file, so that a test program can link
// shorter ones in its place (the linker then never pulls this member from the library).
#include <array>

#include "desktop/transfer/check_internal.h"
#include "desktop/transfer/download.h"
#include "desktop/transfer/download_internal.h"

namespace desktop {

std::span<const std::chrono::milliseconds> resumePauses() { return kResumePauses; }

StallLimits stallLimits() { return kStallLimits; }

std::span<const std::chrono::milliseconds> DescribeRetryPauses() {
  static constexpr std::array<std::chrono::milliseconds, 2> kPauses{std::chrono::seconds(1), std::chrono::seconds(3)};
  return kPauses;
}

std::chrono::milliseconds DescribeTryLimit() { return std::chrono::milliseconds(0); }

}  // namespace desktop
