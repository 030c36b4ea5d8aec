// Named moments of an update at which a crash must leave the install directory usable.
//
// The shipped programs link a no-op (fault_point.cpp). The crash tests link programs in
// which the same symbol can record each moment and end the process abruptly at a chosen
// one (tests/support/fault_points.cpp), to prove that a crash at any of them is survived.
#pragma once

#include <cstdint>
#include <string_view>

namespace desktop {

// step names the moment ("chunk written", "staging renamed", ...); for a step that repeats
// over a stream of data, bytes is what this occurrence wrote, else -1. Any thread may call it.
void faultPoint(std::string_view step, std::int64_t bytes = -1);

}  // namespace desktop
