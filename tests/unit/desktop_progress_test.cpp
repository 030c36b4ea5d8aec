#include "desktop/ui/progress.h"
#include "desktop/ui/progress_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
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
      {50, 0, 0},   // no total: nothing to show
      {50, -1, 0},  // a negative size from the manifest
      {kMax, kMin, 0},
      {0, 100, 0},
      {37, 100, 37},
      {2, 3, 66},  // truncated, not rounded
      {99, 100, 99},
      {100, 100, 100},
      {150, 100, 100},  // more than announced
      {kMax, 1, 100},
      {-1, 100, 0},
      {-99, 100, 0},  // -0.99 truncates to 0 before clamping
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

// A window system in memory. Its windows record what was done to them, every try to post a message
// is logged, and RunMessageLoop delivers posted messages on the window thread the way a real loop
// does: in order, to windows still alive, until one is destroyed. Its queue can refuse posts, as a
// full one does, and its thread can stop taking messages, as a hung one does.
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
    std::vector<bool> marquee;  // every change of the marquee
    bool shown = false;
    bool alive = true;
  };
  struct Post {
    WindowHandle window;
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam = 0;
  };

  int screenWidth = 1024;
  int screenHeight = 768;
  bool failTopLevel = false;
  bool failBar = false;

  // What the system says when a thread's queue is full.
  static platform::SysError queueFull() {
    return {"PostMessageW", "", "", 1816, "Not enough quota is available to process this command."};
  }

  void EnsureWindowClass(const std::string& className, platform::AppMessageHandler handler) override {
    std::lock_guard lock(mu_);
    classes_.try_emplace(className, handler);
  }
  void InitProgressControls() override {}
  int ScreenWidth() override { return screenWidth; }
  int ScreenHeight() override { return screenHeight; }

  WindowHandle CreateTopLevelWindow(const std::string& className, const std::string& title, WindowRect at) override {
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
  void SetProgressMarquee(WindowHandle bar, bool on) override {
    std::lock_guard lock(mu_);
    std::vector<bool>& changes = windows_.at(bar).marquee;
    if (changes.empty() || changes.back() != on) changes.push_back(on);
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
      cv_.wait(lock, [this] { return (!queue_.empty() && !stalled_) || quit_; });
      if (queue_.empty()) break;  // quit comes after every message already queued
      const Post msg = queue_.front();
      queue_.pop_front();
      if (!windows_.at(msg.window).alive) continue;
      if (msg.message == kUserClose) {
        // Like the system's: the class's handler hears of it, then the window goes.
        const platform::AppMessageHandler handler = classes_.at(windows_.at(msg.window).className);
        lock.unlock();
        handler(*this, msg.window, platform::kUserCloseNotice, 0, 0);
        lock.lock();
        destroyLocked(msg.window);
      } else if (msg.message >= platform::kAppMessageFirst && msg.message <= platform::kAppMessageLast) {
        const platform::AppMessageHandler handler = classes_.at(windows_.at(msg.window).className);
        lock.unlock();
        handler(*this, msg.window, msg.message, msg.wParam, msg.lParam);
        lock.lock();
      }
    }
    loopEnded_ = true;
    cv_.notify_all();
  }

  platform::Status PostWindowMessage(WindowHandle window, unsigned message, std::uintptr_t wParam,
                                     std::intptr_t lParam) override {
    std::lock_guard lock(mu_);
    posts_.push_back({window, message, wParam, lParam});
    if (refusePosts_ != 0) {
      if (refusePosts_ > 0) --refusePosts_;
      return std::unexpected(queueFull());
    }
    // Like the system: a window that is gone takes no messages.
    auto it = windows_.find(window);
    if (it == windows_.end() || !it->second.alive) {
      return std::unexpected(platform::SysError{"PostMessageW", "", "", 1400, "Invalid window handle."});
    }
    queue_.push_back({window, message, wParam, lParam});
    cv_.notify_all();
    return {};
  }

  // The window thread hangs: it takes no message until TakeMessagesAgain.
  void StopTakingMessages() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void TakeMessagesAgain() {
    std::lock_guard lock(mu_);
    stalled_ = false;
    cv_.notify_all();
  }
  // The queue refuses the next n posts; -1: every one.
  void RefusePosts(int n) {
    std::lock_guard lock(mu_);
    refusePosts_ = n;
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
  bool loopEnded() {
    std::lock_guard lock(mu_);
    return loopEnded_;
  }
  // Messages posted and not yet taken.
  size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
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
  bool stalled_ = false;
  int refusePosts_ = 0;
  bool loopRan_ = false;
  bool loopEnded_ = false;
};

const std::string kLabel = "\xe6\xad\xa3\xe5\x9c\xa8\xe4\xb8\x8b\xe8\xbd\xbd Korvex\xe2\x80\xa6";  // 正在下载 Korvex…
const std::string kChecking = "正在检查更新…";
const std::string kReconnecting = "网络中断，正在重新连接…";

std::string labelAt(int percent) { return kLabel + " " + std::to_string(percent) + "%"; }

int countPosts(const std::vector<FakeWindows::Post>& posts, unsigned message) {
  int n = 0;
  for (const auto& p : posts) n += p.message == message ? 1 : 0;
  return n;
}

class ProgressWindowTest : public ::testing::Test {
 protected:
  std::unique_ptr<desktop::NativeProgressUI> open(desktop::ProgressPhase phase = desktop::ProgressPhase::Downloading) {
    return desktop::OpenNativeProgress("Korvex", phase, {}, windows_);
  }
  int count(unsigned message) { return countPosts(windows_.posts(), message); }

  FakeWindows windows_;
};

TEST_F(ProgressWindowTest, OpensCentredWindowWithLabelAndEmptyBar) {
  auto ui = open(desktop::ProgressPhase::Checking);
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
  EXPECT_EQ(label.texts, std::vector<std::string>{kChecking});

  const FakeWindows::Window bar = windows_.window(windows_.child(top, "bar"));
  EXPECT_EQ(bar.at, (WindowRect{24, 60, 356, 24}));
  EXPECT_EQ(bar.low, 0);
  EXPECT_EQ(bar.high, 100);
  EXPECT_EQ(bar.positions, std::vector<int>{0});
  EXPECT_EQ(bar.marquee, std::vector<bool>{true}) << "no figure yet: the bar moves to and fro";

  ui->Close();
  EXPECT_FALSE(windows_.window(top).alive);
}

TEST(ProgressWindowPlacementTest, CentredOnThePrimaryScreen) {
  struct Case {
    int screenWidth, screenHeight;
    int x, y;
  };
  const Case cases[] = {
      {1024, 768, 302, 314}, {1920, 1080, 750, 470},
      {300, 200, -60, 30},  // narrower than the window: partly off screen
      {301, 139, -59, 0},   // halves truncate toward zero
      {0, 0, -210, -70},
  };
  for (const Case& c : cases) {
    FakeWindows windows;
    windows.screenWidth = c.screenWidth;
    windows.screenHeight = c.screenHeight;
    auto ui = desktop::OpenNativeProgress("Korvex", desktop::ProgressPhase::Downloading, {}, windows);
    ASSERT_NE(ui->Window(), 0u);
    EXPECT_EQ(windows.window(ui->Window()).at, (WindowRect{c.x, c.y, 420, 140}))
        << "screen " << c.screenWidth << "x" << c.screenHeight;
  }
}

TEST_F(ProgressWindowTest, ProgressMovesBarAndRewritesLabelWithFixedFormat) {
  auto ui = open();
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
            (std::vector<std::string>{kLabel, labelAt(37), labelAt(100), labelAt(0)}));
}

// The phases a run goes through: checking, downloading without a figure, the percentage, an
// interruption (the bar keeps its place), the percentage again. One message per change.
TEST_F(ProgressWindowTest, PhasesChangeTheLabelAndTheBarKeepsItsPlaceWhileReconnecting) {
  auto ui = open(desktop::ProgressPhase::Checking);
  const WindowHandle top = ui->Window();
  ui->SetPhase(desktop::ProgressPhase::Reconnecting);  // the check waits to ask again
  ui->SetPhase(desktop::ProgressPhase::Checking);
  ui->SetPhase(desktop::ProgressPhase::Downloading);
  ui->SetPhase(desktop::ProgressPhase::Downloading);  // no change, no message
  ui->SetProgress(30, 100);
  ui->SetPhase(desktop::ProgressPhase::Reconnecting);  // a download waits to resume
  EXPECT_EQ(ui->Phase(), desktop::ProgressPhase::Reconnecting);
  ui->SetProgress(30, 100);  // bytes flow again: the same percentage is shown again
  ui->SetProgress(31, 100);
  EXPECT_EQ(ui->Phase(), desktop::ProgressPhase::Downloading);
  ui->Close();

  EXPECT_EQ(count(desktop::wmProgressPhase), 4);
  EXPECT_EQ(count(desktop::wmProgressSet), 3);
  EXPECT_EQ(windows_.window(windows_.child(top, "label")).texts,
            (std::vector<std::string>{kChecking, kReconnecting, kChecking, kLabel, labelAt(30), kReconnecting,
                                      labelAt(30), labelAt(31)}));
  const FakeWindows::Window bar = windows_.window(windows_.child(top, "bar"));
  EXPECT_EQ(bar.marquee, (std::vector<bool>{true, false})) << "to and fro until the first figure";
  EXPECT_EQ(bar.positions, (std::vector<int>{0, 30, 30, 30, 31}));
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
  EXPECT_EQ(windows_.window(windows_.child(top, "label")).texts, (std::vector<std::string>{kLabel, labelAt(50)}));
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

// The user's close cancels the run the window belongs to; the program's own Close never does, even
// when the user's click is still on its way once Close has begun.
TEST(ProgressWindowCloseTest, OnlyTheUsersCloseCancels) {
  enum class Order { UserCloses, ProgramCloses, UserClickBehindProgramClose };
  struct Case {
    const char* name;
    Order order;
    bool wantCancelled;
  };
  const Case cases[] = {
      {"the user closes the window", Order::UserCloses, true},
      {"the program closes the window", Order::ProgramCloses, false},
      {"the user's click arrives after the program's Close began", Order::UserClickBehindProgramClose, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows windows;
    const auto [ctx, cancel] = base::WithCancel(nullptr);
    std::atomic<int> reports{0};
    std::atomic<bool> windowAliveAtReport{false};
    WindowHandle top = 0;
    auto ui = desktop::OpenNativeProgress(
        "Korvex", desktop::ProgressPhase::Downloading,
        [&, cancel = cancel] {
          windowAliveAtReport = windows.window(top).alive;
          ++reports;
          cancel();
        },
        windows);
    top = ui->Window();
    ASSERT_NE(top, 0u);
    switch (c.order) {
      case Order::UserCloses:
        windows.UserCloses(top);
        windows.WaitLoopEnded();
        break;
      case Order::ProgramCloses:
        ui->Close();
        break;
      case Order::UserClickBehindProgramClose: {
        // The click is queued ahead of the close message, and taken only once Close has posted that.
        windows.StopTakingMessages();
        windows.UserCloses(top);
        std::thread closer([&ui] { ui->Close(); });
        while (countPosts(windows.posts(), desktop::wmProgressClose) == 0) std::this_thread::yield();
        windows.TakeMessagesAgain();
        closer.join();
        break;
      }
    }
    ui->Close();
    EXPECT_FALSE(windows.window(top).alive);
    EXPECT_EQ(ctx->Done(), c.wantCancelled);
    EXPECT_EQ(ui->ClosedByUser(), c.wantCancelled);
    EXPECT_EQ(reports.load(), c.wantCancelled ? 1 : 0);
    if (c.wantCancelled) {
      EXPECT_EQ(ctx->Err(), base::ContextErr::Canceled);
      EXPECT_TRUE(windowAliveAtReport) << "reported only after the window was gone";
    }
  }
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
      // A new percentage every call, so each call posts.
      for (int i = 0; i < 5000; ++i) ui->SetProgress((i + t) % 101, 100);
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

// A Windows queue holds 10,000 posted messages; a 2 GiB archive arrives in 65,536 chunks of 32 KiB.
TEST_F(ProgressWindowTest, ADownloadPostsOneMessagePerShownPercentage) {
  auto ui = open();
  const WindowHandle top = ui->Window();
  constexpr std::int64_t kChunk = 32 * 1024;
  constexpr std::int64_t kBig = std::int64_t{2} * 1024 * 1024 * 1024;
  for (std::int64_t got = kChunk; got <= kBig; got += kChunk) ui->SetProgress(got, kBig);
  // The next archive starts from 0 % again: 32, 64, 96 and 100 % of 100 KiB.
  constexpr std::int64_t kSmall = 100 * 1024;
  for (std::int64_t got = kChunk; got < kSmall + kChunk; got += kChunk) ui->SetProgress(std::min(got, kSmall), kSmall);
  ui->Close();

  std::vector<std::uintptr_t> percents;
  for (const auto& p : windows_.posts()) {
    if (p.message == desktop::wmProgressSet) percents.push_back(p.wParam);
  }
  std::vector<std::uintptr_t> want;
  for (std::uintptr_t p = 0; p <= 100; ++p) want.push_back(p);
  want.insert(want.end(), {32, 64, 96, 100});
  EXPECT_EQ(percents, want);

  // The user sees every percentage, as with one message per chunk.
  std::vector<std::string> texts{kLabel};
  for (std::uintptr_t p : want) texts.push_back(labelAt(static_cast<int>(p)));
  EXPECT_EQ(windows_.window(windows_.child(top, "label")).texts, texts);
  std::vector<int> positions{0};
  for (std::uintptr_t p : want) positions.push_back(static_cast<int>(p));
  EXPECT_EQ(windows_.window(windows_.child(top, "bar")).positions, positions);
}

TEST_F(ProgressWindowTest, ARefusedProgressMessageIsRepairedByTheNextPercentage) {
  auto ui = open();
  const WindowHandle top = ui->Window();
  windows_.RefusePosts(1);
  ui->SetProgress(10, 100);  // refused, and not asked again for the same percentage
  ui->SetProgress(10, 100);
  ui->SetProgress(11, 100);
  ui->Close();
  EXPECT_EQ(count(desktop::wmProgressSet), 2);
  EXPECT_EQ(windows_.window(windows_.child(top, "label")).texts, (std::vector<std::string>{kLabel, labelAt(11)}));
}

TEST_F(ProgressWindowTest, ARefusedCloseMessageIsPostedAgainWhileCloseWaits) {
  auto ui = open();
  const WindowHandle top = ui->Window();
  windows_.RefusePosts(2);  // the queue is full for the first two tries
  ::testing::internal::CaptureStdout();
  ui->Close();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(desktop::wmProgressClose), 3);
  EXPECT_FALSE(windows_.window(top).alive);
  EXPECT_TRUE(windows_.loopEnded());
  EXPECT_EQ(out, "") << "the window closed within the bound: nothing to warn about";
}

// Close gives up on a window thread that takes no more messages, with a warning; the thread, left
// behind, still finds everything it uses after the handle is gone. The window systems outlive every
// window thread, as the native one does.
TEST(ProgressWindowHangTest, CloseReturnsAfterItsBoundAndTheThreadLeftBehindEndsSafely) {
  struct Case {
    const char* name;
    bool refuseClose;  // the queue is full as well, for good
    std::string warning;
  };
  const Case cases[] = {
      {"hung thread", false, "progress window did not close within 50 ms; going on without it"},
      {"hung thread, full queue", true,
       "progress window did not close within 50 ms (close message not posted: " + FakeWindows::queueFull().Text() +
           "); going on without it"},
  };
  // Never destroyed, and a fresh one for each case on every run (--gtest_repeat included): a window
  // system that served an earlier run would carry its stopped loop and its posts into this one.
  static auto* const windowSystems = new std::vector<std::unique_ptr<FakeWindows>>;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows& windows = *windowSystems->emplace_back(std::make_unique<FakeWindows>());
    auto ui = desktop::OpenNativeProgress("Korvex", desktop::ProgressPhase::Downloading, {}, windows);
    const WindowHandle top = ui->Window();
    ASSERT_NE(top, 0u);
    windows.StopTakingMessages();
    ui->SetProgress(40, 100);
    if (c.refuseClose) windows.RefusePosts(-1);

    ::testing::internal::CaptureStdout();
    ui->Close(std::chrono::milliseconds(50));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\tWARN\t"), std::string::npos) << out;
    EXPECT_NE(out.find(c.warning), std::string::npos) << out;
    EXPECT_FALSE(windows.loopEnded()) << "Close returned while the window thread is still stuck";
    EXPECT_EQ(countPosts(windows.posts(), desktop::wmProgressClose), 1);
    ui->Close();  // a second call returns at once

    // The handle goes first; then the thread wakes up and runs to its end on what it owns.
    ui.reset();
    windows.RefusePosts(0);
    windows.TakeMessagesAgain();
    if (c.refuseClose) windows.UserCloses(top);  // its close message never arrived
    windows.WaitLoopEnded();
    EXPECT_FALSE(windows.window(top).alive);
    EXPECT_EQ(windows.window(windows.child(top, "label")).texts, (std::vector<std::string>{kLabel, labelAt(40)}));
  }
}

TEST(ProgressWindowsTest, TwoWindowsKeepTheirOwnControls) {
  FakeWindows first, second;
  auto a = desktop::OpenNativeProgress("A", desktop::ProgressPhase::Downloading, {}, first);
  auto b = desktop::OpenNativeProgress("B", desktop::ProgressPhase::Downloading, {}, second);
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
  auto ui = desktop::OpenNativeProgress("Korvex", desktop::ProgressPhase::Downloading);
  EXPECT_EQ(ui->Window(), 0u);
  ui->SetProgress(37, 100);
  ui->Close();
  ui->Close();
}

}  // namespace
