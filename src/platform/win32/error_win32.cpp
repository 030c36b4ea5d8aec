/*
 * Turns Win32 error codes into SysError values and sorts them into the kinds callers act on.
 * LastError picks up the thread's pending code and hands it to WinError, which adds the text from
 * SystemMessage. The predicates below look at the numeric code alone, so the wording and language
 * of the message do not matter to them.
 */
#include <windows.h>

#include "platform/error.h"
#include "platform/win32/handle.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace platform {

namespace win32 {

std::string SystemMessage(DWORD code) {
  wchar_t* raw = nullptr;
  // Without the ignore flag, messages with placeholders such as %1 would call for arguments that
  // are not supplied here.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  LocalPtr<wchar_t> owner(raw);
  std::string text = n > 0 ? WideToUtf8(std::wstring_view(raw, n)) : std::string();
  // The system's texts end in CR LF.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  if (text.empty()) text = "Winapi error #" + std::to_string(code);
  return text;
}

SysError WinError(std::string op, DWORD code, std::string path, std::string path2) {
  SysError e;
  e.op = std::move(op);
  e.path = std::move(path);
  e.path2 = std::move(path2);
  e.code = static_cast<std::int64_t>(code);
  e.message = SystemMessage(code);
  return e;
}

SysError LastError(const char* op, const std::string& path, const std::string& path2) {
  // Read before anything else: the string copies and FormatMessageW in WinError could overwrite
  // it.
  const DWORD code = GetLastError();
  return WinError(op, code, path, path2);
}

}  // namespace win32

bool IsNotFound(const SysError& e) {
  switch (e.code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

bool IsHeldByOther(const SysError& e) {
  switch (e.code) {
    case ERROR_ACCESS_DENIED:  // also what replacing or deleting a file opened without FILE_SHARE_DELETE gives
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return true;
    default:
      return false;
  }
}

bool IsNoSpace(const SysError& e) { return e.code == ERROR_DISK_FULL || e.code == ERROR_HANDLE_DISK_FULL; }

// ERROR_ACCESS_DENIED also satisfies IsHeldByOther, so the two answers do not exclude each other.
bool IsAccessDenied(const SysError& e) { return e.code == ERROR_ACCESS_DENIED || e.code == ERROR_WRITE_PROTECT; }

}  // namespace platform
