// Removing and renaming files that another program holds for a moment.
//
// On a real Windows machine a virus scanner or the search indexer opens a freshly written file
// briefly, and a rename or delete in the install directory then fails with "access denied" or a
// sharing violation. Every such step of an update goes through retryWhileHeld, so that a
// moment's hold costs a pause instead of the whole update; any other failure is returned at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "er/er.h"
#include "platform/error.h"

namespace desktop {

// Pauses double from firstPause up to maxPause; the last try is made once bound has passed
// since the first.
struct HeldRetry {
  std::chrono::milliseconds firstPause{50};
  std::chrono::milliseconds maxPause{1000};
  std::chrono::milliseconds bound{10000};
};

// The steps of an update run.
inline constexpr HeldRetry kHeldRetryRun{};
// The pending updater swap, which both programs run before anything else: a start must never
// feel slow, and the running updater holds its own file anyway.
inline constexpr HeldRetry kHeldRetryAtStart{.bound = std::chrono::milliseconds{1000}};

// Runs op, which makes the platform call, and again after each pause while it fails with
// platform::IsHeldByOther, until retry.bound has passed. The first such failure logs one warning
// naming file and the error. Returns op's last error unchanged (lifted: er::Error::Sys holds it).
er::Error retryWhileHeld(std::string_view file, const std::function<platform::Status()>& op,
                         const HeldRetry& retry = kHeldRetryRun);

}  // namespace desktop
