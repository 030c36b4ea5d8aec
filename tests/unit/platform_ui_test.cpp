#include "platform/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/fs.h"

namespace platform {
namespace {

TEST(PlatformUiTest, PosixErrorBoxGoesToStandardError) {
  if (kWindowsPaths) GTEST_SKIP() << "a real message box would wait for a click";
  ::testing::internal::CaptureStderr();
  ShowErrorBox("Korvex", "cannot resolve install dir\n\n\xe6\x97\xa5\xe5\xbf\x97: /x/log/update.log");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Korvex\ncannot resolve install dir\n\n\xe6\x97\xa5\xe5\xbf\x97: /x/log/update.log\n");
}

std::atomic<std::uintptr_t> received{0};
std::atomic<int> userCloseNotices{0};

// Takes the test's message, then closes the window, which ends its thread's loop. Counts the
// notices of the user's closes, after which the system closes the window itself.
void takeAndClose(WindowSystem& windows, WindowHandle window, unsigned message, std::uintptr_t wParam, std::intptr_t) {
  if (message == kUserCloseNotice) {
    ++userCloseNotices;
    return;
  }
  if (message == kAppMessageFirst + 5) received = wParam;
  windows.Destroy(window);
}

// A posted message reaches a live window; one for a window that is gone is refused with the
// system's reason (the POSIX build has no windows at all).
TEST(PlatformUiTest, PostingReportsAWindowThatIsGone) {
  WindowSystem& windows = NativeWindows();
  if (!kWindowsPaths) {
    const Status posted = windows.PostWindowMessage(0x1000, kAppMessageFirst + 5, 7, 0);
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().op, "post window message");
    return;
  }
  // A thread of its own: the window's destruction leaves a quit message in its creator's queue.
  std::thread([&windows] {
    windows.EnsureWindowClass("KorvexPostTest", takeAndClose);
    const WindowHandle window = windows.CreateTopLevelWindow("KorvexPostTest", "post test", {0, 0, 120, 80});
    ASSERT_NE(window, 0u);
    const Status posted = windows.PostWindowMessage(window, kAppMessageFirst + 5, 7, 0);
    EXPECT_TRUE(posted) << posted.error().Text();
    windows.RunMessageLoop();
    EXPECT_EQ(received.load(), 7u);
    EXPECT_EQ(userCloseNotices.load(), 0) << "the program's own close is not the user's";

    const Status gone = windows.PostWindowMessage(window, kAppMessageFirst + 5, 8, 0);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().op, "PostMessageW");
    EXPECT_EQ(gone.error().code, 1400) << gone.error().Text();  // ERROR_INVALID_WINDOW_HANDLE
    const Status none = windows.PostWindowMessage(0, kAppMessageFirst + 5, 8, 0);
    ASSERT_FALSE(none) << "no window: never the calling thread's queue";
    EXPECT_EQ(none.error().code, 1400);
  }).join();
}

// A window asked to close as its caption's close button asks (WM_CLOSE) tells its handler before it
// goes. (One the program destroys does not: see above.)
TEST(PlatformUiTest, TheUsersCloseIsReported) {
  if (!kWindowsPaths) GTEST_SKIP() << "the POSIX build has no windows";
  constexpr unsigned kWmClose = 0x0010;
  WindowSystem& windows = NativeWindows();
  userCloseNotices = 0;
  std::thread([&windows] {
    windows.EnsureWindowClass("KorvexPostTest", takeAndClose);
    const WindowHandle window = windows.CreateTopLevelWindow("KorvexPostTest", "close test", {0, 0, 120, 80});
    ASSERT_NE(window, 0u);
    const Status posted = windows.PostWindowMessage(window, kWmClose, 0, 0);
    ASSERT_TRUE(posted) << posted.error().Text();
    windows.RunMessageLoop();  // ends once the system has destroyed the window
    EXPECT_EQ(userCloseNotices.load(), 1);
    EXPECT_FALSE(windows.PostWindowMessage(window, kAppMessageFirst + 5, 9, 0)) << "the window is still there";
  }).join();
}

}  // namespace
}  // namespace platform
