/*
 * Repeats a file operation, with growing pauses, for as long as its failure says another program
 * holds the file. The deadline uses a steady clock, so changing the system time cannot stretch or
 * cut the wait.
 */
#include "desktop/install/held_file_internal.h"

#include <algorithm>

#include "base/escape.h"
#include "log/log.h"
#include "platform/clock.h"

namespace desktop {

er::Error retryWhileHeld(std::string_view file, const std::function<platform::Status()>& op, const HeldRetry& retry) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + retry.bound;
  std::chrono::milliseconds pause = retry.firstPause;
  bool warned = false;
  for (;;) {
    platform::Status s = op();
    if (s || !platform::IsHeldByOther(s.error())) return er::Lift(s);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return er::Lift(s);
    if (!warned) {
      klog::Warnf("desktop file %s is held by another program; trying again for up to %d ms: %s",
                  base::EscapeControls(file), static_cast<long long>(retry.bound.count()),
                  base::EscapeControls(s.error().Text()));
      warned = true;
    }
    // Rounded up, since a remainder under one millisecond cut to zero would make the loop spin
    // without sleeping until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    platform::SleepFor(std::min(pause, left));
    pause = std::min(pause * 2, retry.maxPause);
  }
}

}  // namespace desktop
