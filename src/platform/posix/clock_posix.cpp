/*
 * Breaks a system-clock instant down into local calendar fields and blocks the calling thread for
 * a given span.
 */
#include <time.h>

#include <thread>

#include "platform/clock.h"

namespace platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not truncation toward zero, so that instants before 1970 keep their second.
  const auto secs = floor<seconds>(t);
  // Because secs was floored, ms stays within 0 to 999: an instant 1 ms before the epoch gives
  // second -1 and ms 999.
  const auto ms = duration_cast<milliseconds>(t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  LocalTime out;
  if (::localtime_r(&tt, &tm) == nullptr) return out;
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.millisecond = static_cast<int>(ms);
  return out;
}

void SleepFor(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace platform
