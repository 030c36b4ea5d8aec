// The progress of a component archive's download, and the waits of the transfers before they ask
// again, as the updater's window is told them. The download itself is the module's own
// (download_internal.h).
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"

namespace desktop {

// Progress of one archive: bytes received so far and the expected total. total is the
// declared length of the response when positive, else the component's Size, whatever
// its value (so it may be 0 or negative). Called on the downloading thread between
// reads; it must return quickly.
using ProgressFunc = std::function<void(std::int64_t downloaded, std::int64_t total)>;

// Told, on the transfer's thread, each time a transfer stops to wait before it asks again: a
// download that broke off before it resumes, the update check before it asks a busy or unreachable
// API again. It must return quickly.
using WaitNotice = std::function<void()>;

// A child of parent whose transfers, and those of its children, tell notice of their waits.
base::ContextPtr WithWaitNotice(base::ContextPtr parent, WaitNotice notice);

}  // namespace desktop
