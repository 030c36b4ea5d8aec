// Wall clock in local time and sleeping.
#pragma once

#include <chrono>

namespace platform {

struct LocalTime {
  int year = 0, month = 0, day = 0;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The local (time-zone adjusted) calendar time of t; milliseconds truncated.
LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

void SleepFor(std::chrono::milliseconds d);

}  // namespace platform
