#include <windows.h>

#include <thread>

#include "platform/clock.h"

namespace platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor, not truncation toward zero, so that instants before 1970 keep their second.
  const auto secs = floor<seconds>(t);
  const auto ms = duration_cast<milliseconds>(t - secs).count();
  // FILETIME counts 100 ns intervals since 1601-01-01 UTC.
  constexpr long long kEpochDelta = 11644473600LL;
  const long long ticks = (secs.time_since_epoch().count() + kEpochDelta) * 10000000LL;
  LocalTime out;
  if (ticks < 0) return out;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32);
  SYSTEMTIME utc, local;
  // The system's own zone and daylight rules, not the C runtime's reading of TZ.
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return out;
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  out.millisecond = static_cast<int>(ms);
  return out;
}

void SleepFor(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace platform
