#include "desktop/progress.h"

#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/format.h"

namespace desktop {
namespace {

using platform::WindowHandle;
using platform::WindowRect;

constexpr char kProgressClass[] = "KorvexUpdateProgress";
constexpr int kWindowWidth = 420;
constexpr int kWindowHeight = 140;
constexpr WindowRect kLabelRect{24, 24, 356, 24};
constexpr WindowRect kBarRect{24, 60, 356, 24};
// Fixed, whatever body the window was opened with.
constexpr char kLabelFormat[] = "正在下载 Korvex… %d%%";

// The controls of one window.
struct nativeProgressState {
  WindowHandle bar = 0;    // 0 when the bar could not be created
  WindowHandle label = 0;  // possibly 0
};

// Records by top-level window: an entry exists from just before the window is shown until its
// message loop has ended. Only window threads use it, but several could run at once.
class ProgressStates {
 public:
  void Put(WindowHandle window, nativeProgressState state) {
    std::lock_guard lock(mu_);
    states_[window] = state;
  }
  std::optional<nativeProgressState> Find(WindowHandle window) {
    std::lock_guard lock(mu_);
    auto it = states_.find(window);
    if (it == states_.end()) return std::nullopt;
    return it->second;
  }
  void Erase(WindowHandle window) {
    std::lock_guard lock(mu_);
    states_.erase(window);
  }

 private:
  std::mutex mu_;
  std::map<WindowHandle, nativeProgressState> states_;
};

ProgressStates& progressStates() {
  // Never destroyed: a window thread may still be running while the process exits.
  static auto* const states = new ProgressStates;
  return *states;
}

// Receives the private messages on the window's thread.
void nativeProgressWndProc(platform::WindowSystem& windows, WindowHandle hwnd, unsigned message,
                           std::uintptr_t wParam, std::intptr_t /*lParam*/) {
  if (message == wmProgressClose) {
    windows.Destroy(hwnd);
    return;
  }
  if (message != wmProgressSet) return;
  const std::optional<nativeProgressState> state = progressStates().Find(hwnd);
  if (!state) return;
  const auto percent = static_cast<std::intptr_t>(wParam);
  if (state->bar != 0) windows.SetProgressPosition(state->bar, static_cast<int>(percent));
  if (state->label != 0) {
    // Called from the system's dispatch: nothing may unwind through it.
    try {
      windows.SetText(state->label, base::Sprintf(kLabelFormat, static_cast<std::int64_t>(percent)));
    } catch (...) {
    }
  }
}

void ensureProgressClass(platform::WindowSystem& windows) {
  // The window system registers each class once per process.
  windows.EnsureWindowClass(kProgressClass, nativeProgressWndProc);
}

void initProgressCommonControls(platform::WindowSystem& windows) { windows.InitProgressControls(); }

}  // namespace

int ProgressPercent(std::int64_t downloaded, std::int64_t total) {
  if (total <= 0) return 0;
  // downloaded × 100 leaves 64 bits for counts beyond 2^63 / 100; 128 bits hold every product.
  __extension__ typedef __int128 Wide;
  const Wide percent = static_cast<Wide>(downloaded) * 100 / total;
  if (percent < 0) return 0;
  if (percent > 100) return 100;
  return static_cast<int>(percent);
}

void NativeProgressUI::Signal::Notify() {
  std::lock_guard lock(mu_);
  set_ = true;
  cv_.notify_all();
}

void NativeProgressUI::Signal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return set_; });
}

NativeProgressUI::~NativeProgressUI() { Close(); }

void NativeProgressUI::SetProgress(std::int64_t downloaded, std::int64_t total) {
  // Held while posting, so no progress message follows the close message.
  std::lock_guard lock(mu);
  if (closed || hwnd == 0) return;
  windows.PostWindowMessage(hwnd, wmProgressSet, static_cast<std::uintptr_t>(ProgressPercent(downloaded, total)), 0);
}

void NativeProgressUI::Close() {
  WindowHandle window = 0;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    window = hwnd;
  }
  if (window != 0) windows.PostWindowMessage(window, wmProgressClose, 0, 0);
  done.Wait();
  if (windowThread.joinable()) windowThread.join();
}

void NativeProgressUI::run(const std::string& title, const std::string& body) {
  ensureProgressClass(windows);
  initProgressCommonControls(windows);
  const int screenWidth = windows.ScreenWidth();
  const int screenHeight = windows.ScreenHeight();
  // Centred on the primary screen; on a screen narrower than the window, x is negative.
  const WindowRect at{(screenWidth - kWindowWidth) / 2, (screenHeight - kWindowHeight) / 2, kWindowWidth,
                      kWindowHeight};
  const WindowHandle window = windows.CreateTopLevelWindow(kProgressClass, title, at);
  if (window == 0) {
    ready.Notify();
    return;
  }
  hwnd = window;
  const WindowHandle label = windows.CreateLabel(window, body, kLabelRect);
  const WindowHandle bar = windows.CreateProgressBar(window, kBarRect);
  if (bar != 0) {
    windows.SetProgressRange(bar, 0, 100);
    windows.SetProgressPosition(bar, 0);
  }
  progressStates().Put(window, {bar, label});
  windows.Show(window);
  ready.Notify();
  windows.RunMessageLoop();
  progressStates().Erase(window);
}

std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, const std::string& body) {
  return OpenNativeProgress(title, body, platform::NativeWindows());
}

std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, const std::string& body,
                                                     platform::WindowSystem& system) {
  std::unique_ptr<NativeProgressUI> ui(new NativeProgressUI(system));
  NativeProgressUI* const handle = ui.get();
  try {
    // The window belongs to the thread that creates it, so one thread makes it, runs its loop and
    // destroys it.
    ui->windowThread = std::thread([handle, title, body] {
      try {
        handle->run(title, body);
      } catch (...) {
        // Out of memory on the way: the updater goes on without the window.
      }
      handle->ready.Notify();
      handle->done.Notify();
    });
  } catch (const std::system_error&) {
    // No thread, no window: the handle does nothing.
    handle->ready.Notify();
    handle->done.Notify();
  }
  ui->ready.Wait();
  return ui;
}

}  // namespace desktop
