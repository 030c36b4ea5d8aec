#include "desktop/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/ui.h"

namespace {

using platform::WindowHandle;
using platform::WindowRect;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct PercentCase {
  std::int64_t downloaded;
  std::int64_t total;
  int want;
};

TEST(ProgressPercentTest, Table) {
  const PercentCase cases[] = {
      {0, 0, 0},
      {50, 0, 0},                   // no total: nothing to show
      {50, -1, 0},                  // a negative size from the manifest
      {kMax, kMin, 0},
      {0, 100, 0},
      {37, 100, 37},
      {2, 3, 66},                   // truncated, not rounded
      {99, 100, 99},
      {100, 100, 100},
      {150, 100, 100},              // more than announced
      {kMax, 1, 100},
      {-1, 100, 0},
      {-99, 100, 0},                // -0.99 truncates to 0 before clamping
      {kMin, 1, 0},
      {kMin, kMax, 0},
      // Products beyond 64 bits: a wrapping multiply would give nonsense here.
      {4'000'000'000'000'000'000, 8'000'000'000'000'000'000, 50},
      {300'000'000'000'000'000, 600'000'000'000'000'000, 50},
      {kMax / 2, kMax, 49},
      {kMax - 1, kMax, 99},
      {kMax, kMax, 100},
      {1, kMax, 0},
  };
  for (const PercentCase& c : cases) {
    EXPECT_EQ(desktop::ProgressPercent(c.downloaded, c.total), c.want)
        << "downloaded " << c.downloaded << ", total " << c.total;
  }
}

// A window system in memory. Its windows record what was done to them, every posted message is
// logged, and RunMessageLoop delivers posted messages on the window thread the way a real loop
// does: in order, to windows still alive, until one is destroyed.
class FakeWindows final : public platform::WindowSystem {
 public:
  static constexpr unsigned kUserClose = 0x0010;  // the caption's close button

  struct Window {
    std::string kind;  // "top", "label" or "bar"
    std::string className;
    WindowHandle parent = 0;
    WindowRect at;
    std::vector<std::string> texts;  // the creation text, then every SetText
    int low = -1, high = -1;
    std::vector<int> positions;
    bool shown = false;
    bool alive = true;
  };
  struct Post {
    WindowHandle window;
    unsigned message;
    std::uintptr_t wParam;
  };

  int screenWidth = 1024;
  int screenHeight = 768;
  bool failTopLevel = false;
  bool failBar = false;

  void EnsureWindowClass(const std::string& className, platform::AppMessageHandler handler) override {
    std::lock_guard lock(mu_);
    classes_.try_emplace(className, handler);
  }
  void InitProgressControls() override {}
  int ScreenWidth() override { return screenWidth; }
  int ScreenHeight() override { return screenHeight; }

  WindowHandle CreateTopLevelWindow(const std::string& className, const std::string& title,
                                    WindowRect at) override {
    std::lock_guard lock(mu_);
    if (failTopLevel || !classes_.contains(className)) return 0;
    return add("top", className, 0, at, {title});
  }
  WindowHandle CreateLabel(WindowHandle parent, const std::string& text, WindowRect at) override {
    std::lock_guard lock(mu_);
    return add("label", "", parent, at, {text});
  }
  WindowHandle CreateProgressBar(WindowHandle parent, WindowRect at) override {
    std::lock_guard lock(mu_);
    if (failBar) return 0;
    return add("bar", "", parent, at, {});
  }
  void SetProgressRange(WindowHandle bar, int low, int high) override {
    std::lock_guard lock(mu_);
    windows_.at(bar).low = low;
    windows_.at(bar).high = high;
  }
  void SetProgressPosition(WindowHandle bar, int position) override {
    std::lock_guard lock(mu_);
    windows_.at(bar).positions.push_back(position);
  }
  void SetText(WindowHandle window, const std::string& text) override {
    std::lock_guard lock(mu_);
    windows_.at(window).texts.push_back(text);
  }
  void Show(WindowHandle window) override {
    std::lock_guard lock(mu_);
    windows_.at(window).shown = true;
  }
  void Destroy(WindowHandle window) override {
    std::lock_guard lock(mu_);
    destroyLocked(window);
  }

  void RunMessageLoop() override {
    std::unique_lock lock(mu_);
    loopRan_ = true;
    for (;;) {
      cv_.wait(lock, [this] { return !queue_.empty() || quit_; });
      if (queue_.empty()) break;  // quit comes after every message already queued
      const Post msg = queue_.front();
      queue_.pop_front();
      if (!windows_.at(msg.window).alive) continue;
      if (msg.message == kUserClose) {
        destroyLocked(msg.window);
      } else if (msg.message >= platform::kAppMessageFirst && msg.message <= platform::kAppMessageLast) {
        const platform::AppMessageHandler handler = classes_.at(windows_.at(msg.window).className);
        lock.unlock();
        handler(*this, msg.window, msg.message, msg.wParam, 0);
        lock.lock();
      }
    }
    loopEnded_ = true;
    cv_.notify_all();
  }

  void PostWindowMessage(WindowHandle window, unsigned message, std::uintptr_t wParam, std::intptr_t) override {
    std::lock_guard lock(mu_);
    posts_.push_back({window, message, wParam});
    // Like the system: posting to a window that is gone does nothing.
    if (auto it = windows_.find(window); it != windows_.end() && it->second.alive) {
      queue_.push_back({window, message, wParam});
      cv_.notify_all();
    }
  }

  // What the user's click on the caption's close button does: a message nobody in the program posted.
  void UserCloses(WindowHandle window) {
    std::lock_guard lock(mu_);
    queue_.push_back({window, kUserClose, 0});
    cv_.notify_all();
  }
  void WaitLoopEnded() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return loopEnded_; });
  }

  std::vector<Post> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  Window window(WindowHandle handle) {
    std::lock_guard lock(mu_);
    return windows_.at(handle);
  }
  // The only child of top of a kind; 0 when there is none.
  WindowHandle child(WindowHandle top, const std::string& kind) {
    std::lock_guard lock(mu_);
    WindowHandle found = 0;
    for (const auto& [handle, w] : windows_) {
      if (w.parent == top && w.kind == kind) {
        EXPECT_EQ(found, 0u) << "two children of kind " << kind;
        found = handle;
      }
    }
    return found;
  }
  std::vector<std::string> classes() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& entry : classes_) names.push_back(entry.first);
    return names;
  }
  bool loopRan() {
    std::lock_guard lock(mu_);
    return loopRan_;
  }

 private:
  WindowHandle add(std::string kind, std::string className, WindowHandle parent, WindowRect at,
                   std::vector<std::string> texts) {
    // Distinct across every fake, as real handles are across a process's windows.
    static std::atomic<WindowHandle> next{0x1000};
    const WindowHandle handle = next.fetch_add(4);
    Window& w = windows_[handle];
    w.kind = std::move(kind);
    w.className = std::move(className);
    w.parent = parent;
    w.at = at;
    w.texts = std::move(texts);
    return handle;
  }
  void destroyLocked(WindowHandle window) {
    for (auto& [handle, w] : windows_) {
      if (handle == window || w.parent == window) w.alive = false;
    }
    quit_ = true;  // the window's destruction ends its thread's loop
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, platform::AppMessageHandler> classes_;
  std::map<WindowHandle, Window> windows_;
  std::deque<Post> queue_;
  std::vector<Post> posts_;
  bool quit_ = false;
  bool loopRan_ = false;
  bool loopEnded_ = false;
};

const std::string kLabel = "\xe6\xad\xa3\xe5\x9c\xa8\xe4\xb8\x8b\xe8\xbd\xbd Korvex\xe2\x80\xa6";  // 正在下载 Korvex…

std::string labelAt(int percent) { return kLabel + " " + std::to_string(percent) + "%"; }

class ProgressWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<desktop::NativeProgressUI> open(const std::string& body = kLabel) {
    return desktop::OpenNativeProgress("Korvex", body, windows_);
  }
  int count(unsigned message) {
    int n = 0;
    for (const auto& p : windows_.posts()) n += p.message == message ? 1 : 0;
    return n;
  }

  FakeWindows windows_;
};

TEST_F(ProgressWindowTest, OpensCentredWindowWithLabelAndEmptyBar) {
  auto ui = open("first line");
  const WindowHandle top = ui->Window();
  ASSERT_NE(top, 0u);
  EXPECT_EQ(windows_.classes(), std::vector<std::string>{"KorvexUpdateProgress"});

  const FakeWindows::Window window = windows_.window(top);
  EXPECT_EQ(window.className, "KorvexUpdateProgress");
  EXPECT_EQ(window.texts, std::vector<std::string>{"Korvex"});
  EXPECT_EQ(window.at, (WindowRect{302, 314, 420, 140}));
  EXPECT_TRUE(window.shown);

  const FakeWindows::Window label = windows_.window(windows_.child(top, "label"));
  EXPECT_EQ(label.at, (WindowRect{24, 24, 356, 24}));
  EXPECT_EQ(label.texts, std::vector<std::string>{"first line"});

  const FakeWindows::Window bar = windows_.window(windows_.child(top, "bar"));
  EXPECT_EQ(bar.at, (WindowRect{24, 60, 356, 24}));
  EXPECT_EQ(bar.low, 0);
  EXPECT_EQ(bar.high, 100);
  EXPECT_EQ(bar.positions, std::vector<int>{0});

  ui->Close();
  EXPECT_FALSE(windows_.window(top).alive);
}

TEST(ProgressWindowPlacementTest, CentredOnThePrimaryScreen) {
  struct Case {
    int screenWidth, screenHeight;
    int x, y;
  };
  const Case cases[] = {
      {1024, 768, 302, 314},
      {1920, 1080, 750, 470},
      {300, 200, -60, 30},  // narrower than the window: partly off screen
      {301, 139, -59, 0},   // halves truncate toward zero
      {0, 0, -210, -70},
  };
  for (const Case& c : cases) {
    FakeWindows windows;
    windows.screenWidth = c.screenWidth;
    windows.screenHeight = c.screenHeight;
    auto ui = desktop::OpenNativeProgress("Korvex", kLabel, windows);
    ASSERT_NE(ui->Window(), 0u);
    EXPECT_EQ(windows.window(ui->Window()).at, (WindowRect{c.x, c.y, 420, 140}))
        << "screen " << c.screenWidth << "x" << c.screenHeight;
  }
}

TEST_F(ProgressWindowTest, ProgressMovesBarAndRewritesLabelWithFixedFormat) {
  auto ui = open("another body");
  const WindowHandle top = ui->Window();
  ui->SetProgress(37, 100);
  ui->SetProgress(150, 100);
  ui->SetProgress(5, 0);
  ui->Close();  // handled after the three progress messages

  const auto posts = windows_.posts();
  ASSERT_EQ(posts.size(), 4u);
  const std::uintptr_t wants[] = {37, 100, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(posts[i].window, top);
    EXPECT_EQ(posts[i].message, 0x8001u);
    EXPECT_EQ(posts[i].wParam, wants[i]);
  }
  EXPECT_EQ(posts[3].message, 0x8002u);

  EXPECT_EQ(windows_.window(windows_.child(top, "bar")).positions, (std::vector<int>{0, 37, 100, 0}));
  EXPECT_EQ(windows_.window(windows_.child(top, "label")).texts,
            (std::vector<std::string>{"another body", labelAt(37), labelAt(100), labelAt(0)}));
}

TEST_F(ProgressWindowTest, NothingIsPostedAfterClose) {
  auto ui = open();
  ui->Close();
  ui->Close();  // returns at once: nothing left to wait for
  ui->SetProgress(50, 100);
  const auto posts = windows_.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].message, desktop::wmProgressClose);
}

TEST_F(ProgressWindowTest, WithoutWindowNothingIsPostedAndCloseReturns) {
  windows_.failTopLevel = true;
  auto ui = open();
  EXPECT_EQ(ui->Window(), 0u);
  ui->SetProgress(50, 100);
  ui->Close();
  ui->Close();
  EXPECT_TRUE(windows_.posts().empty());
  EXPECT_FALSE(windows_.loopRan()) << "no window, no message loop";
}

TEST_F(ProgressWindowTest, WithoutBarOnlyTheLabelMoves) {
  windows_.failBar = true;
  auto ui = open();
  const WindowHandle top = ui->Window();
  ASSERT_NE(top, 0u);
  EXPECT_EQ(windows_.child(top, "bar"), 0u);
  ui->SetProgress(1, 2);
  ui->Close();
  EXPECT_EQ(windows_.window(windows_.child(top, "label")).texts,
            (std::vector<std::string>{kLabel, labelAt(50)}));
}

TEST_F(ProgressWindowTest, UserClosingTheWindowLeavesTheHandleUsable) {
  auto ui = open();
  const WindowHandle top = ui->Window();
  const WindowHandle label = windows_.child(top, "label");
  windows_.UserCloses(top);
  windows_.WaitLoopEnded();
  EXPECT_FALSE(windows_.window(top).alive);

  ui->SetProgress(80, 100);  // posted to a window that is gone: no effect
  ui->Close();               // the thread has already ended
  EXPECT_EQ(count(desktop::wmProgressSet), 1);
  EXPECT_EQ(count(desktop::wmProgressClose), 1);
  EXPECT_EQ(windows_.window(label).texts, std::vector<std::string>{kLabel});
}

TEST_F(ProgressWindowTest, DestroyingTheHandleClosesTheWindow) {
  auto ui = open();
  const WindowHandle top = ui->Window();
  ui.reset();
  EXPECT_EQ(count(desktop::wmProgressClose), 1);
  EXPECT_FALSE(windows_.window(top).alive);
}

TEST_F(ProgressWindowTest, ProgressFromManyThreadsNeverFollowsClose) {
  auto ui = open();
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&ui, &go, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 5000; ++i) ui->SetProgress(i + t, 5000);
    });
  }
  go = true;
  // Close while the senders are in full flow.
  while (windows_.posts().size() < 200) std::this_thread::yield();
  ui->Close();
  for (auto& s : senders) s.join();

  const auto posts = windows_.posts();
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts.back().message, desktop::wmProgressClose) << "a progress message came after the close";
  EXPECT_EQ(count(desktop::wmProgressClose), 1);
}

TEST(ProgressWindowsTest, TwoWindowsKeepTheirOwnControls) {
  FakeWindows first, second;
  auto a = desktop::OpenNativeProgress("A", kLabel, first);
  auto b = desktop::OpenNativeProgress("B", kLabel, second);
  a->SetProgress(10, 100);
  b->SetProgress(90, 100);
  a->Close();
  b->Close();
  EXPECT_EQ(first.window(first.child(a->Window(), "label")).texts.back(), labelAt(10));
  EXPECT_EQ(second.window(second.child(b->Window(), "label")).texts.back(), labelAt(90));
}

// The POSIX build has no desktop: its window is never created and the handle does nothing. (The
// Windows window is read back from the screen by the win_progress_window test.)
TEST(NativeProgressWindowTest, PosixHandleDoesNothing) {
  if (platform::kWindowsPaths) GTEST_SKIP() << "a real window: see win_progress_window";
  auto ui = desktop::OpenNativeProgress("Korvex", kLabel);
  EXPECT_EQ(ui->Window(), 0u);
  ui->SetProgress(37, 100);
  ui->Close();
  ui->Close();
}

}  // namespace
