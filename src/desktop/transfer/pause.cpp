#include "desktop/transfer/pause_internal.h"

#include <algorithm>

#include "platform/clock.h"

namespace desktop {

bool pauseUnlessDone(const base::ContextPtr& ctx, std::chrono::milliseconds d,
                     std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const Clock::time_point now0 = Clock::now();
  const Clock::time_point end = deadline - now0 > d ? now0 + d : deadline;
  for (;;) {
    if (ctx && ctx->Done()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= end) return end < deadline;
    platform::SleepFor(std::min(std::chrono::ceil<milliseconds>(end - now), milliseconds(20)));
  }
}

}  // namespace desktop
