/*
 * Converts HTTP date text to a system_clock time through SYSTEMTIME and FILETIME, giving nullopt
 * as soon as one conversion fails.
 */
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "platform/http.h"
#include "platform/win32/wide.h"

namespace platform {

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  std::wstring wide;
  if (text.empty() || !win32::Utf8ToWide(text, wide)) return std::nullopt;
  SYSTEMTIME st{};
  FILETIME ft{};
  if (!WinHttpTimeToSystemTime(wide.c_str(), &st) || !SystemTimeToFileTime(&st, &ft)) return std::nullopt;
  // FILETIME counts 100 ns intervals since 1601-01-01 UTC.
  constexpr long long kEpochDelta = 11644473600LL;
  // The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is undefined.
  const long long ticks =
      static_cast<long long>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // Whole seconds only: 116444736010000000 ticks become 11644473601 s, and less the delta 1 s
  // after 1970 began.
  const std::chrono::seconds since1970(ticks / 10000000LL - kEpochDelta);
  return std::chrono::system_clock::time_point(since1970);
}

}  // namespace platform
