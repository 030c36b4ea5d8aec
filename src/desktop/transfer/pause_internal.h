// A pause between two tries that the run's context can end early.
#pragma once

#include <chrono>

#include "base/context.h"

namespace desktop {

// Waits for d, or less when ctx is done or deadline comes first; false then. The context
// is polled every 20 ms, as the transfers poll it. ctx may be null.
bool pauseUnlessDone(const base::ContextPtr& ctx, std::chrono::milliseconds d,
                     std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace desktop
