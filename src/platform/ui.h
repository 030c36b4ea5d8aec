// Native user interface: the error box and the windows of the progress window. On Windows the
// system DLLs are bound by name on first use, from System32 only; the POSIX backend writes the box
// to standard error and has no windows.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform {

// A modal error box (MessageBoxW, no owner, MB_OK | MB_ICONERROR) that returns when
// dismissed. The caller has already refused texts holding NUL characters.
void ShowErrorBox(const std::string& title, const std::string& message);

// ---- Native windows (the updater's progress window) ----

// The system's pointer-sized window handle (HWND on Windows); 0 is no window.
using WindowHandle = std::uintptr_t;

// First number of the application's private window messages (WM_APP); they run to 0xBFFF.
inline constexpr unsigned kAppMessageFirst = 0x8000;
inline constexpr unsigned kAppMessageLast = 0xBFFF;

// Where a window goes: a top-level window in screen coordinates, a child in its parent's client area.
struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

class WindowSystem;

// The notice a window's handler receives, on the window's thread, when the user closes the window
// (the caption's close button, Alt+F4, or another program asking it to close), just before the
// window is destroyed. Outside the private range: nobody in the program posts it. A window the
// program destroys itself (Destroy) gets no such notice.
inline constexpr unsigned kUserCloseNotice = 0x0010;

// Receives, on the window's thread, each private message (kAppMessageFirst to kAppMessageLast) that
// reaches a window of the class it was registered with, and kUserCloseNotice.
using AppMessageHandler = void (*)(WindowSystem& windows, WindowHandle window, unsigned message, std::uintptr_t wParam,
                                   std::intptr_t lParam);

// A small window toolkit: just what a window with a caption, one line of text and a progress bar
// needs. A window belongs to the thread that created it: only that thread may change or destroy it
// and it must run RunMessageLoop; PostWindowMessage is the one call for other threads.
//
// Windows of a class registered here close on the caption's close button (their handler is told
// first, with kUserCloseNotice), and destroying one ends its thread's message loop, so each such
// window wants a thread of its own. Texts are UTF-8; one holding a NUL reaches the system as no
// text at all. Nothing reports failure except the handles returned and PostWindowMessage: a window
// that could not be made is 0, and calls on handle 0 do nothing.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Registers a top-level window class with the dialog background and the arrow cursor, whose
  // windows pass private messages to handler. Once per process and name; later calls do nothing.
  virtual void EnsureWindowClass(const std::string& className, AppMessageHandler handler) = 0;
  // Makes the progress bar control class available.
  virtual void InitProgressControls() = 0;
  // Size of the primary screen in pixels.
  virtual int ScreenWidth() = 0;
  virtual int ScreenHeight() = 0;
  // An overlapped, visible top-level window of a class registered above, without parent or menu.
  virtual WindowHandle CreateTopLevelWindow(const std::string& className, const std::string& title, WindowRect at) = 0;
  // A visible static text child in the system's default font.
  virtual WindowHandle CreateLabel(WindowHandle parent, const std::string& text, WindowRect at) = 0;
  // A visible progress bar child, without text.
  virtual WindowHandle CreateProgressBar(WindowHandle parent, WindowRect at) = 0;
  virtual void SetProgressRange(WindowHandle bar, int low, int high) = 0;
  virtual void SetProgressPosition(WindowHandle bar, int position) = 0;
  // On: the bar moves to and fro, showing that something happens without a figure (marquee); off:
  // it shows its position again.
  virtual void SetProgressMarquee(WindowHandle bar, bool on) = 0;
  virtual void SetText(WindowHandle window, const std::string& text) = 0;
  // Shows the window and paints it at once.
  virtual void Show(WindowHandle window) = 0;
  virtual void Destroy(WindowHandle window) = 0;
  // Dispatches the calling thread's messages until a window registered above is destroyed
  // (or the system reports an error).
  virtual void RunMessageLoop() = 0;
  // Queues a message for the window's thread and returns without waiting; any thread may call it.
  // Fails when the window is gone or its thread's queue is full (Windows holds 10,000 posted
  // messages per thread); the message is then lost.
  [[nodiscard]] virtual Status PostWindowMessage(WindowHandle window, unsigned message, std::uintptr_t wParam,
                                                 std::intptr_t lParam) = 0;
};

// The platform's windows: Win32 on Windows. The POSIX build has no desktop: its windows are never
// created (every Create call returns 0) and its message loop returns at once.
WindowSystem& NativeWindows();

}  // namespace platform
