/*
 * Both directions call the Win32 converter twice, first to measure and then to fill a string of
 * exactly that size; the two UTF-8 readers share convert and differ only in its flags.
 */
#include "platform/win32/wide.h"

#include <windows.h>

#include <climits>

namespace platform::win32 {

namespace {

bool convert(std::string_view s, DWORD flags, std::wstring& out) {
  out.clear();
  // The API fails on a zero length, so empty input has to succeed here, before the call.
  if (s.empty()) return true;
  if (s.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int len = static_cast<int>(s.size());
  // With an explicit length no terminator is counted: the two bytes of "é" give n = 1.
  const int n = MultiByteToWideChar(CP_UTF8, flags, s.data(), len, nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  if (MultiByteToWideChar(CP_UTF8, flags, s.data(), len, out.data(), n) != n) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace

bool Utf8ToWide(std::string_view s, std::wstring& out) { return convert(s, MB_ERR_INVALID_CHARS, out); }

std::wstring Utf8ToWideLossy(std::string_view s) {
  std::wstring out;
  convert(s, 0, out);
  return out;
}

std::string WideToUtf8(std::wstring_view w) {
  if (w.empty() || w.size() > static_cast<std::size_t>(INT_MAX)) return {};
  const int len = static_cast<int>(w.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, w.data(), len, out.data(), n, nullptr, nullptr) != n) return {};
  return out;
}

}  // namespace platform::win32
