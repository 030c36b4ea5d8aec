#include <windows.h>

#include "platform/env.h"
#include "platform/ui.h"
#include "platform/win32/system_dll.h"
#include "platform/win32/wide.h"

namespace platform {

void ShowErrorBox(const std::string& title, const std::string& message) {
  // A NUL would silently cut the text short.
  if (title.find('\0') != std::string::npos || message.find('\0') != std::string::npos) return;
  // user32 is bound on first use, never imported: see system_dll.h.
  static auto* const messageBox = win32::SystemProc<decltype(MessageBoxW)>(L"user32.dll", "MessageBoxW");
  if (messageBox == nullptr) {
    WriteStderr(title + "\n" + message + "\n");
    return;
  }
  const std::wstring text = win32::Utf8ToWideLossy(message);
  const std::wstring caption = win32::Utf8ToWideLossy(title);
  messageBox(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace platform
