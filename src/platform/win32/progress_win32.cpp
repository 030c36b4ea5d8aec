// The windows of the progress window on Win32. user32, comctl32 and GetModuleHandleW are bound by
// name on first use, from System32 only (see system_dll.h), so none of them is a static import.
#include <windows.h>

#include <commctrl.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/ui.h"
#include "platform/win32/system_dll.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace platform {
namespace {

struct UiFunctions {
  decltype(&RegisterClassExW) registerClassEx = nullptr;
  decltype(&CreateWindowExW) createWindowEx = nullptr;
  decltype(&DestroyWindow) destroyWindow = nullptr;
  decltype(&ShowWindow) showWindow = nullptr;
  decltype(&UpdateWindow) updateWindow = nullptr;
  decltype(&GetMessageW) getMessage = nullptr;
  decltype(&TranslateMessage) translateMessage = nullptr;
  decltype(&DispatchMessageW) dispatchMessage = nullptr;
  decltype(&DefWindowProcW) defWindowProc = nullptr;
  decltype(&PostMessageW) postMessage = nullptr;
  decltype(&SendMessageW) sendMessage = nullptr;
  decltype(&SetWindowTextW) setWindowText = nullptr;
  decltype(&GetSystemMetrics) getSystemMetrics = nullptr;
  decltype(&LoadCursorW) loadCursor = nullptr;
  decltype(&SetWindowLongPtrW) setWindowLongPtr = nullptr;
  decltype(&GetWindowLongPtrW) getWindowLongPtr = nullptr;
  decltype(&GetModuleHandleW) getModuleHandle = nullptr;
  decltype(&InitCommonControlsEx) initCommonControlsEx = nullptr;
  // Every function above was found. They exist on every supported Windows; should one be missing,
  // no window is ever created and the rest of the program goes on without one.
  bool ok = false;
};

template <class Fn>
void bind(Fn*& slot, const wchar_t* dll, const char* name, bool& ok) {
  slot = win32::SystemProc<Fn>(dll, name);
  ok = ok && slot != nullptr;
}

const UiFunctions& ui() {
  static const UiFunctions functions = [] {
    UiFunctions f;
    bool ok = true;
    const wchar_t* user32 = L"user32.dll";
    bind(f.registerClassEx, user32, "RegisterClassExW", ok);
    bind(f.createWindowEx, user32, "CreateWindowExW", ok);
    bind(f.destroyWindow, user32, "DestroyWindow", ok);
    bind(f.showWindow, user32, "ShowWindow", ok);
    bind(f.updateWindow, user32, "UpdateWindow", ok);
    bind(f.getMessage, user32, "GetMessageW", ok);
    bind(f.translateMessage, user32, "TranslateMessage", ok);
    bind(f.dispatchMessage, user32, "DispatchMessageW", ok);
    bind(f.defWindowProc, user32, "DefWindowProcW", ok);
    bind(f.postMessage, user32, "PostMessageW", ok);
    bind(f.sendMessage, user32, "SendMessageW", ok);
    bind(f.setWindowText, user32, "SetWindowTextW", ok);
    bind(f.getSystemMetrics, user32, "GetSystemMetrics", ok);
    bind(f.loadCursor, user32, "LoadCursorW", ok);
    bind(f.setWindowLongPtr, user32, "SetWindowLongPtrW", ok);
    bind(f.getWindowLongPtr, user32, "GetWindowLongPtrW", ok);
    bind(f.getModuleHandle, L"kernel32.dll", "GetModuleHandleW", ok);
    bind(f.initCommonControlsEx, L"comctl32.dll", "InitCommonControlsEx", ok);
    f.ok = ok;
    return f;
  }();
  return functions;
}

HWND toHwnd(WindowHandle window) { return reinterpret_cast<HWND>(window); }
WindowHandle toHandle(HWND hwnd) { return reinterpret_cast<WindowHandle>(hwnd); }

// The UTF-16 form of s for a system call, kept in storage; null when s holds a NUL, which would
// silently cut the text short.
const wchar_t* textOrNull(const std::string& s, std::wstring& storage) {
  if (s.find('\0') != std::string::npos) return nullptr;
  storage = win32::Utf8ToWideLossy(s);
  return storage.c_str();
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

class Win32Windows final : public WindowSystem {
 public:
  void EnsureWindowClass(const std::string& className, AppMessageHandler handler) override {
    const UiFunctions& f = ui();
    if (!f.ok) return;
    std::lock_guard lock(mu_);
    if (!handlers_.try_emplace(className, handler).second) return;
    std::wstring name;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = windowProc;
    wc.hInstance = f.getModuleHandle(nullptr);
    // Without a background brush nothing would paint the client area around the controls.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.hCursor = f.loadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = textOrNull(className, name);
    // A failed registration shows up as a window that cannot be created.
    f.registerClassEx(&wc);
  }

  void InitProgressControls() override {
    const UiFunctions& f = ui();
    if (!f.ok) return;
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof(icc);
    icc.dwICC = ICC_PROGRESS_CLASS;
    f.initCommonControlsEx(&icc);
  }

  int ScreenWidth() override { return ui().ok ? ui().getSystemMetrics(SM_CXSCREEN) : 0; }
  int ScreenHeight() override { return ui().ok ? ui().getSystemMetrics(SM_CYSCREEN) : 0; }

  WindowHandle CreateTopLevelWindow(const std::string& className, const std::string& title, WindowRect at) override {
    const UiFunctions& f = ui();
    if (!f.ok) return 0;
    AppMessageHandler handler = nullptr;
    {
      std::lock_guard lock(mu_);
      if (auto it = handlers_.find(className); it != handlers_.end()) handler = it->second;
    }
    std::wstring cls, text;
    HWND hwnd =
        f.createWindowEx(0, textOrNull(className, cls), textOrNull(title, text), WS_OVERLAPPEDWINDOW | WS_VISIBLE, at.x,
                         at.y, at.width, at.height, nullptr, nullptr, f.getModuleHandle(nullptr), nullptr);
    // Private messages can only be posted once the caller holds the handle, so the window
    // learns its handler before any can arrive.
    if (hwnd != nullptr && handler != nullptr) {
      f.setWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(handler));
    }
    return toHandle(hwnd);
  }

  WindowHandle CreateLabel(WindowHandle parent, const std::string& text, WindowRect at) override {
    std::wstring storage;
    return createChild(parent, L"STATIC", textOrNull(text, storage), WS_CHILD | WS_VISIBLE, at);
  }

  WindowHandle CreateProgressBar(WindowHandle parent, WindowRect at) override {
    return createChild(parent, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, at);
  }

  void SetProgressRange(WindowHandle bar, int low, int high) override {
    if (bar == 0 || !ui().ok) return;
    ui().sendMessage(toHwnd(bar), PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
  }

  void SetProgressPosition(WindowHandle bar, int position) override {
    if (bar == 0 || !ui().ok) return;
    ui().sendMessage(toHwnd(bar), PBM_SETPOS, static_cast<WPARAM>(position), 0);
  }

  void SetText(WindowHandle window, const std::string& text) override {
    if (window == 0 || !ui().ok) return;
    std::wstring storage;
    ui().setWindowText(toHwnd(window), textOrNull(text, storage));
  }

  void Show(WindowHandle window) override {
    if (window == 0 || !ui().ok) return;
    ui().showWindow(toHwnd(window), SW_SHOW);
    ui().updateWindow(toHwnd(window));
  }

  void Destroy(WindowHandle window) override {
    if (window == 0 || !ui().ok) return;
    ui().destroyWindow(toHwnd(window));
  }

  void RunMessageLoop() override {
    const UiFunctions& f = ui();
    if (!f.ok) return;
    MSG msg{};
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop.
    while (static_cast<int>(f.getMessage(&msg, nullptr, 0, 0)) > 0) {
      f.translateMessage(&msg);
      f.dispatchMessage(&msg);
    }
  }

  Status PostWindowMessage(WindowHandle window, unsigned message, std::uintptr_t wParam,
                           std::intptr_t lParam) override {
    // A null window would post to the calling thread instead.
    if (window == 0) return std::unexpected(win32::WinError("PostMessageW", ERROR_INVALID_WINDOW_HANDLE));
    if (!ui().ok) return std::unexpected(win32::WinError("PostMessageW", ERROR_PROC_NOT_FOUND));
    if (!ui().postMessage(toHwnd(window), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam))) {
      return std::unexpected(win32::LastError("PostMessageW"));
    }
    return {};
  }

 private:
  WindowHandle createChild(WindowHandle parent, const wchar_t* cls, const wchar_t* text, DWORD style, WindowRect at) {
    const UiFunctions& f = ui();
    if (parent == 0 || !f.ok) return 0;
    return toHandle(f.createWindowEx(0, cls, text, style, at.x, at.y, at.width, at.height, toHwnd(parent), nullptr,
                                     f.getModuleHandle(nullptr), nullptr));
  }

  std::mutex mu_;
  std::map<std::string, AppMessageHandler> handlers_;  // registered classes
};

Win32Windows& windows() {
  // Never destroyed: a window thread may still be dispatching while the process exits.
  static auto* const instance = new Win32Windows;
  return *instance;
}

// Passes message to the handler the window's class was registered with, if it has one.
void callHandler(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const LONG_PTR stored = ui().getWindowLongPtr(hwnd, GWLP_USERDATA);
  if (stored == 0) return;
  auto handler = reinterpret_cast<AppMessageHandler>(stored);
  handler(windows(), toHandle(hwnd), message, static_cast<std::uintptr_t>(wParam), static_cast<std::intptr_t>(lParam));
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const UiFunctions& f = ui();
  switch (message) {
    case WM_DESTROY:
      // Ends this thread's message loop; the window is the only one it serves.
      f.postMessage(nullptr, WM_QUIT, 0, 0);
      return 0;
    case WM_CLOSE:
      // Only the user (or another program) sends it: the program's own close destroys the window
      // directly. The handler learns of it before the window goes.
      callHandler(hwnd, kUserCloseNotice, 0, 0);
      f.destroyWindow(hwnd);
      return 0;
    default:
      break;
  }
  if (message >= kAppMessageFirst && message <= kAppMessageLast) {
    callHandler(hwnd, message, wParam, lParam);
    return 0;
  }
  return f.defWindowProc(hwnd, message, wParam, lParam);
}

}  // namespace

WindowSystem& NativeWindows() { return windows(); }

}  // namespace platform
