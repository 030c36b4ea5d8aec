// The progress window the updater shows while it checks for, downloads and installs a release: a
// caption, one line of text and a bar from 0 to 100 percent, or moving to and fro while there is no
// figure to show. The window lives on a thread of its own with its own
// message loop, so the download never waits for painting; callers only post messages to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ui.h"

namespace desktop {

// What the window tells the user. A small state machine kept by the handle:
//   Checking ──SetPhase──▶ Downloading ──SetProgress──▶ Downloading with a percentage
//   any phase ──SetPhase(Reconnecting)──▶ Reconnecting ──SetProgress──▶ Downloading with a percentage
// SetPhase may also go back to Checking (a check that waits for another update's lock).
enum class ProgressPhase {
  Checking,      // "正在检查更新…", the bar moving to and fro
  Downloading,   // "正在下载 Korvex…" (bar to and fro) until bytes flow, then "正在下载 Korvex… N%"
  Reconnecting,  // "网络中断，正在重新连接…": the bar keeps its position (or moves to and fro)
};

// The label of a phase; for Downloading with a percentage shown (0 to 100) the label with it.
std::string ProgressLabel(ProgressPhase phase, int percent = -1);

// The handle of one progress window. SetProgress and Close may be called from any thread; the
// window itself is touched only by its own thread.
class NativeProgressUI {
 public:
  // How long Close waits for the window thread before it goes on without it.
  static constexpr std::chrono::milliseconds kCloseWait{5000};

  NativeProgressUI(const NativeProgressUI&) = delete;
  NativeProgressUI& operator=(const NativeProgressUI&) = delete;
  // Closes the window unless Close already has. (The fatal path exits without unwinding, so its
  // error box appears while the window is still on screen.)
  ~NativeProgressUI();

  // Shows the percentage downloaded of total (ProgressPercent) in the Downloading phase: posts one
  // message when the percentage or the phase differs from the one last posted, so a release costs
  // at most 101 messages however many chunks it has, plus two per interruption (a queue that
  // overflows drops messages, the close message with them). Returns at once. Does nothing after
  // Close or when no window could be created.
  void SetProgress(std::int64_t downloaded, std::int64_t total);
  // Changes the label to the phase's and posts it when it differs from the phase shown. The
  // percentage shown so far stays on the bar. Any thread; returns at once.
  void SetPhase(ProgressPhase phase);
  // The phase last set (for the program's own decisions and tests).
  ProgressPhase Phase();
  // Removes the window and returns when its thread has ended, or after bound at the latest: then it
  // logs a warning and leaves the thread behind (it owns everything it still touches, and the
  // process ends soon after). A close message the system refuses is posted again while Close waits.
  // A second call returns at once. When the user has already closed the window, the thread has
  // ended or is ending by itself. From the moment Close is called the user's close is no longer
  // reported: the run is past the point where it could be cancelled.
  void Close(std::chrono::milliseconds bound = kCloseWait);

  // True once the user closed the window before the program's Close (the open call's onUserClose
  // has then run). Any thread.
  bool ClosedByUser() const;

  // The top-level window; 0 when it could not be created.
  platform::WindowHandle Window() const;

 private:
  struct Shared;
  friend std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, ProgressPhase phase,
                                                              std::function<void()> onUserClose,
                                                              platform::WindowSystem& system);
  NativeProgressUI(std::shared_ptr<Shared> s, ProgressPhase phase);

  // Members as the product's shared design names them (mu, closed), the others in their style.
  // What the window thread uses, owned jointly with it: a thread that Close leaves behind keeps it
  // alive after the handle is gone.
  std::shared_ptr<Shared> shared;
  std::mutex mu;          // guards closed, phase, shownPercent and the posting of messages
  bool closed = false;    // set by the first Close
  ProgressPhase phase;    // the phase last posted
  int shownPercent = -1;  // the percentage last posted; -1 before the first
  std::thread windowThread;
};

// Opens the progress window with the given caption in the given phase on a thread of its own and
// returns once it is on screen or could not be created. Never returns null: without a window the
// handle's calls do nothing. When the user closes the window (caption button, Alt+F4) before the
// handle's Close, onUserClose runs once, on the window thread, before the window is destroyed; it
// must be quick and must not throw (the updater cancels its run's context there).
std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, ProgressPhase phase,
                                                     std::function<void()> onUserClose = {});

}  // namespace desktop
