#include <cerrno>

#include "platform/env.h"
#include "platform/posix/errno_error.h"
#include "platform/ui.h"

namespace platform {

// Without a desktop the box is the title and the message on standard error.
void ShowErrorBox(const std::string& title, const std::string& message) { WriteStderr(title + "\n" + message + "\n"); }

namespace {

// No desktop, no windows: creation yields 0, so a progress window here is a handle that does nothing.
class NoWindows final : public WindowSystem {
 public:
  void EnsureWindowClass(const std::string&, AppMessageHandler) override {}
  void InitProgressControls() override {}
  int ScreenWidth() override { return 0; }
  int ScreenHeight() override { return 0; }
  WindowHandle CreateTopLevelWindow(const std::string&, const std::string&, WindowRect) override { return 0; }
  WindowHandle CreateLabel(WindowHandle, const std::string&, WindowRect) override { return 0; }
  WindowHandle CreateProgressBar(WindowHandle, WindowRect) override { return 0; }
  void SetProgressRange(WindowHandle, int, int) override {}
  void SetProgressPosition(WindowHandle, int) override {}
  void SetProgressMarquee(WindowHandle, bool) override {}
  void SetText(WindowHandle, const std::string&) override {}
  void Show(WindowHandle) override {}
  void Destroy(WindowHandle) override {}
  void RunMessageLoop() override {}
  // There is no window to post to.
  Status PostWindowMessage(WindowHandle, unsigned, std::uintptr_t, std::intptr_t) override {
    return std::unexpected(posix::ErrnoError("post window message", EBADF));
  }
};

}  // namespace

WindowSystem& NativeWindows() {
  static NoWindows windows;
  return windows;
}

}  // namespace platform
