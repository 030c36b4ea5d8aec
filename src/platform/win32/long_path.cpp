/*
 * Converts UTF-8 paths to the UTF-16 form given to Win32 file calls, and extended paths back to
 * plain ones. NativePath chains the steps: WidePath validates and converts, then ExtendedPath
 * judges by form and length whether FullPath must resolve the path first. No state is kept here,
 * but relative paths depend on the process's working directory.
 */
#include "platform/win32/long_path.h"

#include <algorithm>

#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace platform::win32 {

namespace {

bool isSep(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isDriveAbsolute(const std::wstring& p) {
  return p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
         isSep(p[2]);
}

bool hasExtendedPrefix(const std::wstring& p) {
  return p.size() >= 4 && isSep(p[0]) && (isSep(p[1]) || p[1] == L'?') && p[2] == L'?' && isSep(p[3]);
}

}  // namespace

bool FullPath(const std::wstring& path, std::wstring& out) {
  std::wstring buf(std::max<std::size_t>(path.size() + 1, MAX_PATH), L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return false;
    // On success n leaves out the terminator, so it is below the buffer size; otherwise the loop
    // retries with more room.
    if (n < buf.size()) {
      buf.resize(n);
      out = std::move(buf);
      return true;
    }
    buf.resize(n);  // n is the size needed, terminator included
  }
}

std::wstring ExtendedPath(const std::wstring& path) {
  if (hasExtendedPrefix(path)) return path;
  const bool unc = path.size() >= 2 && isSep(path[0]) && isSep(path[1]);
  // A short relative path still goes on, since the working directory may make it long.
  if ((isDriveAbsolute(path) || unc) && path.size() < kMaxShortPath) return path;
  std::wstring full;
  if (!FullPath(path, full)) return path;  // the API call itself will report what is wrong
  if (full.size() < kMaxShortPath || hasExtendedPrefix(full)) return full;
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
    if (full.size() >= 4 && full[2] == L'.' && full[3] == L'\\') return full;  // a device path
    // Drops the two leading backslashes: \\server\share becomes \\?\UNC\server\share.
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

std::wstring StripExtendedPrefix(const std::wstring& path) {
  std::wstring plain;
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    plain = L"\\\\" + path.substr(8);
  } else if (path.rfind(L"\\\\?\\", 0) == 0 && isDriveAbsolute(path.substr(4, 3))) {
    plain = path.substr(4);
  } else {
    // Other prefixed forms, such as volume names, have no plain equivalent here.
    return path;
  }
  return plain.size() < MAX_PATH ? plain : path;
}

Result<std::wstring> WidePath(const std::string& path, const char* op) {
  // An embedded NUL would end the C string early and name another file.
  if (path.find('\0') != std::string::npos) return std::unexpected(WinError(op, ERROR_INVALID_NAME, path));
  std::wstring w;
  if (!Utf8ToWide(path, w)) return std::unexpected(WinError(op, ERROR_NO_UNICODE_TRANSLATION, path));
  return w;
}

Result<std::wstring> NativePath(const std::string& path, const char* op) {
  auto w = WidePath(path, op);
  if (!w) return w;
  return ExtendedPath(*w);
}

}  // namespace platform::win32
