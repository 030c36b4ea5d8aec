// Ends this process at once, the way a crash or a killed task does: no destructors, no
// flushing of buffers, no exit handlers.
#pragma once

namespace ktest {
[[noreturn]] void KillSelfNow();
}  // namespace ktest
