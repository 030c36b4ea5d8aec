/*
 * Draws random pause lengths and waits them out in short slices, so that a context that is done
 * ends the wait early.
 */
#include "desktop/transfer/pause_internal.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "desktop/transfer/download.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace desktop {
namespace {

const base::ContextKey waitNoticeKey("desktop.waitNotice");

}  // namespace

base::ContextPtr WithWaitNotice(base::ContextPtr parent, WaitNotice notice) {
  return base::WithValue(std::move(parent), waitNoticeKey, std::move(notice));
}

std::chrono::milliseconds fullJitter(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::chrono::milliseconds(0);
  std::uint64_t r = 0;
  // For d = 1000 ms the modulus is 1001, so the result runs from 0 to 1000.
  if (!platform::RandomBytes(&r, sizeof r)) return d;
  // The modulo's bias is below 2^-40 for any pause we take.
  return std::chrono::milliseconds(static_cast<std::int64_t>(r % (static_cast<std::uint64_t>(d.count()) + 1)));
}

bool pauseUnlessDone(const base::ContextPtr& ctx, std::chrono::milliseconds d,
                     std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  if (ctx) {
    if (const WaitNotice* notice = ctx->ValueAs<WaitNotice>(waitNoticeKey); notice && *notice) (*notice)();
  }
  const Clock::time_point now0 = Clock::now();
  const Clock::time_point end = deadline - now0 > d ? now0 + d : deadline;
  for (;;) {
    if (ctx && ctx->Done()) return false;
    const Clock::time_point now = Clock::now();
    // end equals deadline unless the whole pause fits before it: with d = 1000 ms, 2000 ms left
    // gives true and 500 ms left gives false.
    if (now >= end) return end < deadline;
    // Rounded up, since a remainder under 1 ms would otherwise become a sleep of 0.
    platform::SleepFor(std::min(std::chrono::ceil<milliseconds>(end - now), milliseconds(20)));
  }
}

}  // namespace desktop
