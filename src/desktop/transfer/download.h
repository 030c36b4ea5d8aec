// The progress of a component archive's download, as the updater's window is told it. The
// download itself is the module's own (download_internal.h).
#pragma once

#include <cstdint>
#include <functional>

namespace desktop {

// Progress of one archive: bytes received so far and the expected total. total is the
// declared length of the response when positive, else the component's Size, whatever
// its value (so it may be 0 or negative). Called on the downloading thread between
// reads; it must return quickly.
using ProgressFunc = std::function<void(std::int64_t downloaded, std::int64_t total)>;

}  // namespace desktop
