// The test programs' pauses between tries, in place of the shipped ones (see
// src/desktop/transfer/pauses.cpp): the same number of further tries, so that a download that
// always breaks off fails within a quarter of a second and a busy API costs no seconds; and
// shorter stall limits.
#include <array>

#include "desktop/transfer/check_internal.h"
#include "desktop/transfer/download.h"
#include "desktop/transfer/download_internal.h"

namespace desktop {

using std::chrono::milliseconds;

// A hundredth of 1, 2, 4, 8 and 8 s.
std::span<const milliseconds> resumePauses() {
  static constexpr std::array<milliseconds, 5> kShort{milliseconds(10), milliseconds(20), milliseconds(40),
                                                      milliseconds(80), milliseconds(80)};
  return kShort;
}

// A second without data, or under 1 KiB/s over two seconds (libcurl's own limit counts
// whole seconds): a stalled host costs a test about a second per request.
StallLimits stallLimits() { return {milliseconds(1000), 1024, milliseconds(2000)}; }

std::span<const milliseconds> DescribeRetryPauses() {
  static constexpr std::array<milliseconds, 2> kShort{milliseconds(50), milliseconds(50)};
  return kShort;
}

// An API that never answers is given up after a few seconds per try: long enough for a first
// request under Wine on a loaded machine (TLS and WinHTTP's start included), short beside the
// client's 30 s.
std::chrono::milliseconds DescribeTryLimit() { return milliseconds(4000); }

}  // namespace desktop
