/*
 * Sorts the standard handles by file type and reads the show state from the startup information.
 */
#include <windows.h>

#include "probe.h"

namespace ktest {

std::string StdioKind(int fd) {
  // An fd other than 0 or 1 selects standard error.
  const DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: {
      // A character device that is not a console: the null device in practice.
      DWORD mode = 0;
      return GetConsoleMode(h, &mode) ? "console" : "null";
    }
    case FILE_TYPE_DISK:
      return "file";
    case FILE_TYPE_PIPE:
      return "pipe";
    default:
      return "other";
  }
}

std::optional<int> StartupShowWindow() {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  // Without this flag wShowWindow means nothing, and its 0 would read as SW_HIDE, a real request.
  if ((si.dwFlags & STARTF_USESHOWWINDOW) == 0) return std::nullopt;
  return si.wShowWindow;
}

}  // namespace ktest
