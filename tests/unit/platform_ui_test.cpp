#include "platform/ui.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
