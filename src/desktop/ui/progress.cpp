#include "desktop/ui/progress_internal.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "log/log.h"

namespace desktop {
namespace {

using platform::WindowHandle;
using platform::WindowRect;

constexpr char kProgressClass[] = "KorvexUpdateProgress";
constexpr int kWindowWidth = 420;
constexpr int kWindowHeight = 140;
constexpr WindowRect kLabelRect{24, 24, 356, 24};
constexpr WindowRect kBarRect{24, 60, 356, 24};
constexpr char kCheckingLabel[] = "正在检查更新…";
constexpr char kDownloadingLabel[] = "正在下载 Korvex…";
constexpr char kReconnectingLabel[] = "网络中断，正在重新连接…";
constexpr char kPercentFormat[] = "正在下载 Korvex… %d%%";
// How often Close posts its message again when the system refused it (a full queue drains as the
// window thread catches up).
constexpr std::chrono::milliseconds kRepostEvery{100};

using Clock = std::chrono::steady_clock;

// A one-shot signal: waits return once Notify has been called; later Notify calls change nothing.
// (std::latch would do for the unbounded wait, but its wait now and then misses the wake-up in the
// mingw build, whose library emulates atomic waits, and hangs for good.)
class Signal {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
  }
  // False when deadline passed first.
  bool WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The controls of one window (nativeProgressState: the product's shared design name).
struct nativeProgressState {
  WindowHandle bar = 0;    // 0 when the bar could not be created
  WindowHandle label = 0;  // possibly 0
  // Reports the user's close to the window's handle; valid while the window's message loop runs.
  std::function<void()> userClosed;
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
void nativeProgressWndProc(platform::WindowSystem& windows, WindowHandle hwnd, unsigned message, std::uintptr_t wParam,
                           std::intptr_t lParam) {
  if (message == wmProgressClose) {
    windows.Destroy(hwnd);
    return;
  }
  if (message == platform::kUserCloseNotice) {
    // Called from the system's dispatch: nothing may unwind through it. The window system destroys
    // the window right after.
    try {
      const std::optional<nativeProgressState> state = progressStates().Find(hwnd);
      if (state && state->userClosed) state->userClosed();
    } catch (...) {
    }
    return;
  }
  if (message != wmProgressSet && message != wmProgressPhase) return;
  const std::optional<nativeProgressState> state = progressStates().Find(hwnd);
  if (!state) return;
  // A percentage below 0: none shown yet, the bar moves to and fro.
  const int percent = message == wmProgressSet ? static_cast<int>(wParam) : static_cast<int>(lParam);
  const ProgressPhase phase =
      message == wmProgressSet ? ProgressPhase::Downloading : static_cast<ProgressPhase>(wParam);
  if (state->bar != 0) {
    windows.SetProgressMarquee(state->bar, percent < 0);
    if (percent >= 0) windows.SetProgressPosition(state->bar, percent);
  }
  if (state->label != 0) {
    // Called from the system's dispatch: nothing may unwind through it.
    try {
      windows.SetText(state->label, ProgressLabel(phase, percent));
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

std::string ProgressLabel(ProgressPhase phase, int percent) {
  switch (phase) {
    case ProgressPhase::Checking:
      return kCheckingLabel;
    case ProgressPhase::Reconnecting:
      return kReconnectingLabel;
    case ProgressPhase::Downloading:
      break;
  }
  if (percent < 0) return kDownloadingLabel;
  return base::Sprintf(kPercentFormat, static_cast<std::int64_t>(std::min(percent, 100)));
}

int ProgressPercent(std::int64_t downloaded, std::int64_t total) {
  if (total <= 0) return 0;
  // downloaded × 100 leaves 64 bits for counts beyond 2^63 / 100; 128 bits hold every product.
  __extension__ typedef __int128 Wide;
  const Wide percent = static_cast<Wide>(downloaded) * 100 / total;
  if (percent < 0) return 0;
  if (percent > 100) return 100;
  return static_cast<int>(percent);
}

// The window thread's half of a handle. The thread owns a share of it, and everything else it touches
// is never destroyed (the native window system, progressStates), so a thread that Close left behind
// finds all it uses after the handle is gone and while static objects are torn down at exit. On
// Windows ExitProcess then ends it wherever it stands; the locks it may hold are its own, which
// nothing on the way out takes.
struct NativeProgressUI::Shared {
  explicit Shared(platform::WindowSystem& system) : windows(system) {}

  // The window thread: builds and shows the window, then runs its message loop.
  void run(const std::string& title, ProgressPhase phase);
  // On the window thread: the user closed the window. Reported unless the program's Close came first.
  void userClose();
  // The program's Close has begun: from now on a user's close is not reported. Waits for a report
  // under way, so none runs after this returns.
  void programClose();

  platform::WindowSystem& windows;
  std::function<void()> onUserClose;  // may be empty
  WindowHandle hwnd = 0;              // written once by the window thread before ready
  Signal ready;                       // the window is shown, or could not be created
  Signal done;                        // the window thread has ended

  mutable std::mutex closeMu;  // orders the user's close against the program's
  bool programClosing = false;
  bool userClosed = false;
};

void NativeProgressUI::Shared::userClose() {
  std::lock_guard lock(closeMu);
  if (programClosing || userClosed) return;
  userClosed = true;
  if (onUserClose) onUserClose();
}

void NativeProgressUI::Shared::programClose() {
  std::lock_guard lock(closeMu);
  programClosing = true;
}

NativeProgressUI::NativeProgressUI(std::shared_ptr<Shared> s, ProgressPhase p) : shared(std::move(s)), phase(p) {}

NativeProgressUI::~NativeProgressUI() { Close(); }

WindowHandle NativeProgressUI::Window() const { return shared->hwnd; }

bool NativeProgressUI::ClosedByUser() const {
  std::lock_guard lock(shared->closeMu);
  return shared->userClosed;
}

void NativeProgressUI::SetProgress(std::int64_t downloaded, std::int64_t total) {
  const int percent = ProgressPercent(downloaded, total);
  // Held while posting, so no progress message follows the close message.
  std::lock_guard lock(mu);
  if (closed || shared->hwnd == 0 || (percent == shownPercent && phase == ProgressPhase::Downloading)) return;
  // Counted as shown even when the system refuses it: the next percentage repairs the bar, and a
  // window that is gone is not asked again for every chunk.
  shownPercent = percent;
  phase = ProgressPhase::Downloading;
  (void)shared->windows.PostWindowMessage(shared->hwnd, wmProgressSet, static_cast<std::uintptr_t>(percent), 0);
}

void NativeProgressUI::SetPhase(ProgressPhase next) {
  std::lock_guard lock(mu);
  if (closed || next == phase) return;
  phase = next;
  if (shared->hwnd == 0) return;
  (void)shared->windows.PostWindowMessage(shared->hwnd, wmProgressPhase, static_cast<std::uintptr_t>(next),
                                          static_cast<std::intptr_t>(shownPercent));
}

ProgressPhase NativeProgressUI::Phase() {
  std::lock_guard lock(mu);
  return phase;
}

void NativeProgressUI::Close(std::chrono::milliseconds bound) {
  WindowHandle window = 0;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    window = shared->hwnd;
  }
  shared->programClose();
  const Clock::time_point deadline = Clock::now() + bound;
  std::string refused;  // why the system last refused the close message; empty once it took it
  const auto postClose = [&] {
    const platform::Status posted = shared->windows.PostWindowMessage(window, wmProgressClose, 0, 0);
    refused = posted ? std::string() : posted.error().Text();
    return posted.has_value();
  };
  bool posted = window == 0 || postClose();
  while (!shared->done.WaitUntil(posted ? deadline : std::min(deadline, Clock::now() + kRepostEvery))) {
    if (Clock::now() >= deadline) {
      const auto ms = static_cast<std::int64_t>(bound.count());
      if (refused.empty()) {
        klog::Warnf("progress window did not close within %d ms; going on without it", ms);
      } else {
        klog::Warnf("progress window did not close within %d ms (close message not posted: %s); going on without it",
                    ms, refused);
      }
      // Its thread holds its own share of what it uses; the process ends soon after.
      if (windowThread.joinable()) windowThread.detach();
      return;
    }
    posted = postClose();
  }
  if (windowThread.joinable()) windowThread.join();
}

void NativeProgressUI::Shared::run(const std::string& title, ProgressPhase opening) {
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
  const WindowHandle label = windows.CreateLabel(window, ProgressLabel(opening), kLabelRect);
  const WindowHandle bar = windows.CreateProgressBar(window, kBarRect);
  if (bar != 0) {
    windows.SetProgressRange(bar, 0, 100);
    windows.SetProgressPosition(bar, 0);
    // No figure yet in any phase it opens in.
    windows.SetProgressMarquee(bar, true);
  }
  progressStates().Put(window, {bar, label, [this] { userClose(); }});
  windows.Show(window);
  ready.Notify();
  windows.RunMessageLoop();
  progressStates().Erase(window);
}

std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, ProgressPhase phase,
                                                     std::function<void()> onUserClose) {
  return OpenNativeProgress(title, phase, std::move(onUserClose), platform::NativeWindows());
}

std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, ProgressPhase phase,
                                                     std::function<void()> onUserClose,
                                                     platform::WindowSystem& system) {
  const auto shared = std::make_shared<NativeProgressUI::Shared>(system);
  shared->onUserClose = std::move(onUserClose);
  std::unique_ptr<NativeProgressUI> ui(new NativeProgressUI(shared, phase));
  try {
    // The window belongs to the thread that creates it, so one thread makes it, runs its loop and
    // destroys it.
    ui->windowThread = std::thread([shared, title, phase] {
      try {
        shared->run(title, phase);
      } catch (...) {
        // Out of memory on the way: the updater goes on without the window.
      }
      shared->ready.Notify();
      shared->done.Notify();
    });
  } catch (const std::system_error&) {
    // No thread, no window: the handle does nothing.
    shared->ready.Notify();
    shared->done.Notify();
  }
  shared->ready.Wait();
  return ui;
}

}  // namespace desktop
