// Ends this process at once, the way a crash or a killed task does: no destructors, no
// flushing of buffers, no exit handlers.
#pragma once

#include <string>

namespace ktest {
[[noreturn]] void KillSelfNow();
// The step of the last fault point reached ("" before the first), from fault_points.cpp: what the
// power-loss recorder (fs_recorder.cpp) notes beside each operation.
std::string CurrentFaultPoint();
}  // namespace ktest
