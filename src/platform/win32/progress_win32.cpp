// The windows of the progress window on Win32. user32, comctl32 and GetModuleHandleW are bound by
// name on first use, from System32 only (see system_dll.h), so none of them is a static import.
#include <windows.h>

#include <commctrl.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
  decltype(&LoadIconW) loadIcon = nullptr;
  decltype(&SetWindowPos) setWindowPos = nullptr;
  decltype(&MoveWindow) moveWindow = nullptr;
  decltype(&SystemParametersInfoW) systemParametersInfo = nullptr;
  decltype(&CreateFontIndirectW) createFontIndirect = nullptr;
  decltype(&DeleteObject) deleteObject = nullptr;
  // Every function above was found. They exist on every supported Windows; should one be missing,
  // no window is ever created and the rest of the program goes on without one.
  bool ok = false;
  // Windows 10 1607 and later; without them the window is laid out for the system's DPI as the
  // older calls report it.
  UINT(WINAPI* getDpiForWindow)(HWND) = nullptr;
  BOOL(WINAPI* systemParametersInfoForDpi)(UINT, UINT, PVOID, UINT, UINT) = nullptr;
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
    bind(f.loadIcon, user32, "LoadIconW", ok);
    bind(f.setWindowPos, user32, "SetWindowPos", ok);
    bind(f.moveWindow, user32, "MoveWindow", ok);
    bind(f.systemParametersInfo, user32, "SystemParametersInfoW", ok);
    bind(f.createFontIndirect, L"gdi32.dll", "CreateFontIndirectW", ok);
    bind(f.deleteObject, L"gdi32.dll", "DeleteObject", ok);
    f.ok = ok;
    bool optional = true;
    bind(f.getDpiForWindow, user32, "GetDpiForWindow", optional);
    bind(f.systemParametersInfoForDpi, user32, "SystemParametersInfoForDpi", optional);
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

// A fixed-size dialog: a caption with the system menu and the minimise button, no resizing frame and
// no maximise button.
constexpr DWORD kDialogStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE;
// The DPI the toolkit's rectangles are given in.
constexpr UINT kBaseDpi = USER_DEFAULT_SCREEN_DPI;

int scaled(int v, UINT dpi) { return MulDiv(v, static_cast<int>(dpi), static_cast<int>(kBaseDpi)); }

UINT dpiOf(HWND hwnd) {
  const UINT dpi = ui().getDpiForWindow != nullptr ? ui().getDpiForWindow(hwnd) : 0;
  return dpi != 0 ? dpi : kBaseDpi;
}

// The message font (the dialog font the system's own boxes use) at dpi; null when none could be made
// (the controls keep the system font).
HFONT messageFontFor(UINT dpi) {
  const UiFunctions& f = ui();
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (f.systemParametersInfoForDpi != nullptr) {
    if (!f.systemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi)) return nullptr;
  } else if (!f.systemParametersInfo(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    return nullptr;
  }
  return f.createFontIndirect(&metrics.lfMessageFont);
}

// What a top-level window's layout needs again when its DPI changes (the window moved to a monitor
// of another scale): its children as the program placed them, at the base DPI, and its font.
struct DialogLayout {
  UINT dpi = kBaseDpi;
  HFONT font = nullptr;
  std::vector<std::pair<HWND, WindowRect>> children;
};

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
    // The program's own icon (the resource "APP"), in the caption and the taskbar; a program without
    // one gets the system's.
    wc.hIcon = f.loadIcon(wc.hInstance, L"APP");
    wc.hIconSm = wc.hIcon;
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
    HWND hwnd = f.createWindowEx(0, textOrNull(className, cls), textOrNull(title, text), kDialogStyle, at.x, at.y,
                                 at.width, at.height, nullptr, nullptr, f.getModuleHandle(nullptr), nullptr);
    if (hwnd == nullptr) return 0;
    // Private messages can only be posted once the caller holds the handle, so the window
    // learns its handler before any can arrive.
    if (handler != nullptr) f.setWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(handler));
    // Only the window knows the DPI of the monitor it is on: scaled about its centre from there.
    const UINT dpi = dpiOf(hwnd);
    if (dpi != kBaseDpi) {
      const int width = scaled(at.width, dpi);
      const int height = scaled(at.height, dpi);
      f.setWindowPos(hwnd, nullptr, at.x + (at.width - width) / 2, at.y + (at.height - height) / 2, width, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    std::lock_guard lock(mu_);
    DialogLayout& layout = layouts_[hwnd];
    layout.dpi = dpi;
    layout.font = messageFontFor(dpi);
    return toHandle(hwnd);
  }

  // The window moved to a monitor of another DPI: the size Windows suggests, the children and the
  // font scaled anew.
  void Rescale(HWND hwnd, UINT dpi, const RECT& suggested) {
    const UiFunctions& f = ui();
    f.setWindowPos(hwnd, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                   suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    std::lock_guard lock(mu_);
    auto it = layouts_.find(hwnd);
    if (it == layouts_.end()) return;
    DialogLayout& layout = it->second;
    HFONT old = layout.font;
    layout.dpi = dpi;
    layout.font = messageFontFor(dpi);
    for (const auto& [child, at] : layout.children) {
      f.moveWindow(child, scaled(at.x, dpi), scaled(at.y, dpi), scaled(at.width, dpi), scaled(at.height, dpi), TRUE);
      if (layout.font != nullptr) f.sendMessage(child, WM_SETFONT, reinterpret_cast<WPARAM>(layout.font), TRUE);
    }
    if (old != nullptr) f.deleteObject(old);
  }

  // The window is being destroyed: its layout record and font go with it.
  void Forget(HWND hwnd) {
    std::lock_guard lock(mu_);
    auto it = layouts_.find(hwnd);
    if (it == layouts_.end()) return;
    // The children are destroyed right after and draw nothing more; a static control or a bar
    // keeps no DC with the font selected.
    if (it->second.font != nullptr) ui().deleteObject(it->second.font);
    layouts_.erase(it);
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

  void SetProgressMarquee(WindowHandle bar, bool on) override {
    const UiFunctions& f = ui();
    if (bar == 0 || !f.ok) return;
    const LONG_PTR style = f.getWindowLongPtr(toHwnd(bar), GWL_STYLE);
    const LONG_PTR wanted = on ? (style | PBS_MARQUEE) : (style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
    if (wanted == style) return;
    // The marquee runs only while the style is set; without it the bar shows its position again.
    if (!on) f.sendMessage(toHwnd(bar), PBM_SETMARQUEE, FALSE, 0);
    f.setWindowLongPtr(toHwnd(bar), GWL_STYLE, wanted);
    if (on) f.sendMessage(toHwnd(bar), PBM_SETMARQUEE, TRUE, kMarqueeStepMs);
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
  // A child placed at at (base DPI) scaled to its parent's DPI, in the parent's font.
  WindowHandle createChild(WindowHandle parent, const wchar_t* cls, const wchar_t* text, DWORD style, WindowRect at) {
    const UiFunctions& f = ui();
    if (parent == 0 || !f.ok) return 0;
    UINT dpi = kBaseDpi;
    HFONT font = nullptr;
    {
      std::lock_guard lock(mu_);
      if (auto it = layouts_.find(toHwnd(parent)); it != layouts_.end()) {
        dpi = it->second.dpi;
        font = it->second.font;
      }
    }
    HWND child = f.createWindowEx(0, cls, text, style, scaled(at.x, dpi), scaled(at.y, dpi), scaled(at.width, dpi),
                                  scaled(at.height, dpi), toHwnd(parent), nullptr, f.getModuleHandle(nullptr), nullptr);
    if (child == nullptr) return 0;
    if (font != nullptr) f.sendMessage(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    std::lock_guard lock(mu_);
    if (auto it = layouts_.find(toHwnd(parent)); it != layouts_.end()) it->second.children.emplace_back(child, at);
    return toHandle(child);
  }

  // How fast the marquee moves: the control's default.
  static constexpr LPARAM kMarqueeStepMs = 30;

  std::mutex mu_;
  std::map<std::string, AppMessageHandler> handlers_;  // registered classes
  std::map<HWND, DialogLayout> layouts_;               // top-level windows alive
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
      windows().Forget(hwnd);
      // Ends this thread's message loop; the window is the only one it serves.
      f.postMessage(nullptr, WM_QUIT, 0, 0);
      return 0;
    case WM_DPICHANGED:
      windows().Rescale(hwnd, HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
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
