// The progress window the updater shows while it downloads and installs a release: a caption, one
// line of text and a bar from 0 to 100 percent. The window lives on a thread of its own with its own
// message loop, so the download never waits for painting; callers only post messages to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ui.h"

namespace desktop {

// Private messages of the progress window.
inline constexpr unsigned wmProgressSet = platform::kAppMessageFirst + 1;    // wParam: percent, 0 to 100
inline constexpr unsigned wmProgressClose = platform::kAppMessageFirst + 2;  // destroys the window

// downloaded × 100 / total truncated toward zero, raised to 0 and lowered to 100; 0 when total is 0
// or less. Exact for every pair of counts (the product is taken in 128 bits).
int ProgressPercent(std::int64_t downloaded, std::int64_t total);

// The handle of one progress window. SetProgress and Close may be called from any thread; the
// window itself is touched only by its own thread.
class NativeProgressUI {
 public:
  NativeProgressUI(const NativeProgressUI&) = delete;
  NativeProgressUI& operator=(const NativeProgressUI&) = delete;
  // Closes the window unless Close already has. (The fatal path exits without unwinding, so its
  // error box appears while the window is still on screen.)
  ~NativeProgressUI();

  // Shows ProgressPercent(downloaded, total): posts one message and returns at once. Does nothing
  // after Close or when no window could be created.
  void SetProgress(std::int64_t downloaded, std::int64_t total);
  // Removes the window and returns when its thread has ended; a second call returns at once. When
  // the user has already closed the window, this only posts to a window that is gone.
  void Close();

  // The top-level window; 0 when it could not be created.
  platform::WindowHandle Window() const { return hwnd; }

 private:
  friend std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, const std::string& body,
                                                              platform::WindowSystem& system);
  explicit NativeProgressUI(platform::WindowSystem& system) : windows(system) {}

  // A one-shot signal: Wait returns once Notify has been called; later Notify calls change nothing.
  // (std::latch would do, but its wait now and then misses the wake-up in the mingw build, whose
  // library emulates atomic waits, and hangs for good.)
  class Signal {
   public:
    void Notify();
    void Wait();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
  };

  // The window thread: builds and shows the window, then runs its message loop.
  void run(const std::string& title, const std::string& body);

  platform::WindowHandle hwnd = 0;  // written once by the window thread before ready
  Signal ready;                     // the window is shown, or could not be created
  Signal done;                      // the window thread has ended
  std::mutex mu;                    // guards closed and the posting of messages
  bool closed = false;              // set by the first Close

  platform::WindowSystem& windows;
  std::thread windowThread;
};

// Opens the progress window with the given caption and label text on a thread of its own and
// returns once it is on screen or could not be created. Never returns null: without a window the
// handle's calls do nothing.
std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, const std::string& body);

// The same on another window system, which must outlive the handle (tests).
std::unique_ptr<NativeProgressUI> OpenNativeProgress(const std::string& title, const std::string& body,
                                                     platform::WindowSystem& system);

}  // namespace desktop
