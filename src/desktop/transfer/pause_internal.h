// A pause between two tries that the run's context can end early.
#pragma once

#include <chrono>

#include "base/context.h"

namespace desktop {

// Full jitter: a random pause between 0 and d, both included, so that clients that failed
// together (a million of them behind one 503) do not come back together. d itself when the
// system's random source fails.
std::chrono::milliseconds fullJitter(std::chrono::milliseconds d);

// Tells ctx's wait notice (WithWaitNotice), if it has one, then waits for d, or less when ctx is
// done or deadline comes first; false then. The context
// is polled every 20 ms, as the transfers poll it. ctx may be null.
bool pauseUnlessDone(const base::ContextPtr& ctx, std::chrono::milliseconds d,
                     std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace desktop
