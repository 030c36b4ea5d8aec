#include "desktop/install/held_file_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/path.h"
#include "desktop/apply/apply.h"
#include "desktop/install/launch.h"
#include "desktop/install/launch_internal.h"
#include "desktop/install/layout.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/transfer/download_internal.h"
#include "desktop_install_fixture.h"
#include "error_matchers.h"
#include "platform/fs.h"
#include "support/held_faults.h"
#include "test_util.h"

namespace {

using ktest::Succeeded;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Short pauses and bound, so that giving up costs a test little.
constexpr desktop::HeldRetry kQuick{milliseconds{1}, milliseconds{8}, milliseconds{60}};

// ---- retryWhileHeld ----

TEST(RetryWhileHeldTest, TriesAgainUntilTheHolderLetsGo) {
  for (int held : {0, 1, 4}) {
    SCOPED_TRACE("held for " + std::to_string(held) + " attempts");
    ktest::TempDir dir("held");
    const std::string file = dir / "state.json";
    ktest::writeFile(file, "x");
    ktest::ScopedHold hold("state.json", held);
    int calls = 0;
    const er::Error s = desktop::retryWhileHeld(
        file,
        [&] {
          calls++;
          return platform::Remove(file);
        },
        kQuick);
    EXPECT_THAT(s, Succeeded());
    EXPECT_EQ(calls, held + 1);
    EXPECT_EQ(ktest::RefusedAttempts(), held);
    EXPECT_FALSE(platform::Stat(file).has_value());
  }
}

TEST(RetryWhileHeldTest, GivesUpOnceTheBoundHasPassedWithTheHoldersError) {
  ktest::TempDir dir("held");
  const std::string file = dir / "launcher.exe";
  ktest::writeFile(file, "old");
  ktest::ScopedHold hold("launcher.exe", -1);
  int calls = 0;
  const auto start = Clock::now();
  const er::Error s = desktop::retryWhileHeld(
      file,
      [&] {
        calls++;
        return platform::Remove(file);
      },
      kQuick);
  const auto spent = Clock::now() - start;
  ASSERT_NE(s.Sys(), nullptr) << s.Text();
  EXPECT_TRUE(platform::IsHeldByOther(*s.Sys()));
  EXPECT_EQ(s.Sys()->op, "remove");
  EXPECT_EQ(s.Sys()->path, file);
  EXPECT_GE(spent, kQuick.bound);
  // 1, 2, 4, 8, 8, ... ms: more than a handful of tries within 60 ms, the last one after the bound.
  EXPECT_GE(calls, 5);
  EXPECT_EQ(ktest::readFile(file), "old");
}

TEST(RetryWhileHeldTest, OtherFailuresAreReturnedAtOnce) {
  ktest::TempDir dir("held");
  const std::string missing = dir / "absent";
  int calls = 0;
  const er::Error s = desktop::retryWhileHeld(
      missing,
      [&] {
        calls++;
        return platform::Remove(missing);
      },
      kQuick);
  ASSERT_NE(s.Sys(), nullptr) << s.Text();
  EXPECT_TRUE(platform::IsNotFound(*s.Sys()));
  EXPECT_FALSE(platform::IsHeldByOther(*s.Sys()));
  EXPECT_EQ(calls, 1);
}

// ---- the pending updater swap: bounded for a quick start ----

TEST(HeldSwapTest, WaitsForAHolderThatLetsGoAndGivesUpWithinTheStartBound) {
  struct Case {
    const char* label;
    int held;  // attempts refused; -1: for good
  };
  for (const Case c : {Case{"let go after three tries", 3}, Case{"held past the bound", -1}}) {
    SCOPED_TRACE(c.label);
    ktest::TempDir dir("swap");
    ktest::writeFile(desktop::UpdaterPath(dir.path()), "old updater");
    ktest::writeFile(desktop::UpdaterNewPath(dir.path()), "new updater");
    ktest::ScopedHold hold("update.exe", c.held);
    const auto start = Clock::now();
    const er::Error err = desktop::ApplyPendingUpdaterSwap(dir.path());
    const auto spent = Clock::now() - start;
    if (c.held >= 0) {
      EXPECT_THAT(err, Succeeded());
      EXPECT_EQ(ktest::readFile(desktop::UpdaterPath(dir.path())), "new updater");
      EXPECT_FALSE(platform::Stat(desktop::UpdaterNewPath(dir.path())).has_value());
    } else {
      // The rename's error, as without a holder; both files stay for the next start.
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("rename"), std::string::npos) << err.Text();
      EXPECT_EQ(ktest::readFile(desktop::UpdaterPath(dir.path())), "old updater");
      EXPECT_EQ(ktest::readFile(desktop::UpdaterNewPath(dir.path())), "new updater");
      EXPECT_GE(spent, desktop::kHeldRetryAtStart.bound);
      // The start bound, not the update run's 10 s (a generous margin for a loaded machine).
      EXPECT_LT(spent, desktop::kHeldRetryAtStart.bound + milliseconds{4000});
    }
  }
}

TEST(HeldSwapTest, TheUpdaterBeingReplacedTriesOnceWithoutWaiting) {
  ktest::TempDir dir("swap");
  const std::string updater = desktop::UpdaterPath(dir.path());
  ktest::writeFile(updater, "old updater");
  ktest::writeFile(desktop::UpdaterNewPath(dir.path()), "new updater");
  // The running program's own file, named as another spelling of the same path.
  const std::string self = base::path::Join({dir.path(), "log", "..", "update.exe"});
  ktest::ScopedHold hold("update.exe", -1);
  const er::Error err = desktop::applyPendingSwap(dir.path(), self);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("rename"), std::string::npos) << err.Text();
  EXPECT_EQ(ktest::RefusedAttempts(), 2) << "one removal and one rename: a single try";
  EXPECT_EQ(ktest::readFile(desktop::UpdaterNewPath(dir.path())), "new updater") << "kept for the next start";

  EXPECT_TRUE(desktop::samePath(self, updater));
  EXPECT_FALSE(desktop::samePath(dir / "launcher.exe", updater));
  EXPECT_EQ(desktop::samePath(dir / "UPDATE.EXE", updater), platform::kWindowsPaths);
}

// ---- every rename and removal of an update waits for a holder ----

class HeldInstallTest : public ktest::InstallTest {};

TEST_F(HeldInstallTest, AnUpdateCompletesWhenTheHolderLetsGo) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  // The file (or directory) each case holds for three attempts, by its last path element: a
  // replacement tries a rename, a removal and a rename again before it waits.
  const std::vector<std::string> held = {
      std::string(desktop::kUpdateArchiveName),  // removing the downloaded archive
      "1.2.3",                                   // removing the version directory being replaced, renaming into it
      "1.2.3.partial",                           // renaming the staging directory
      "launcher.exe",                            // replacing the launcher
      "update.exe.new",                          // writing the next updater
      "state.json",                              // replacing the state file
  };
  const auto app = Serve("app", "korvex", "1.2.3", {{.name = "korvex.exe", .data = "korvex 1.2.3"}});
  const auto shell =
      Serve("shell", "s", "2.0", {{.name = "launcher.exe", .data = "L2.0"}, {.name = "update.exe", .data = "U2.0"}});
  desktop::Release release;
  release.Latest = "1.2.3";
  release.ManifestVersion = 1;
  release.Components = {shell, app};
  for (const std::string& name : held) {
    SCOPED_TRACE("held: " + name);
    const std::string install = dir_ / ("case-" + name);
    ktest::writeFile(base::path::Join({install, "update.exe"}), "running updater");
    ktest::writeFile(base::path::Join({install, "launcher.exe"}), "old launcher");
    // A damaged earlier copy of the version: it is replaced.
    ktest::writeFile(base::path::Join({install, "app", "korvex", "1.2.3", "junk.txt"}), "junk");
    ktest::ScopedHold hold(name, 3);
    const er::Error err = desktop::ApplyRelease(ctx_, install, release, progress_);
    ASSERT_THAT(err, Succeeded());
    EXPECT_EQ(ktest::RefusedAttempts(), 3);
    EXPECT_EQ(ktest::readFile(base::path::Join({install, "app", "korvex", "1.2.3", "korvex.exe"})), "korvex 1.2.3");
    EXPECT_FALSE(platform::Stat(base::path::Join({install, "app", "korvex", "1.2.3", "junk.txt"})).has_value());
    EXPECT_EQ(ktest::readFile(base::path::Join({install, "launcher.exe"})), "L2.0");
    EXPECT_EQ(ktest::readFile(base::path::Join({install, "update.exe.new"})), "U2.0");
    const auto st = desktop::ReadState(install);
    EXPECT_EQ(st.CurrentApp, "app/korvex/1.2.3");
    EXPECT_EQ(st.CurrentShell, "shell/s/2.0");
    EXPECT_FALSE(platform::Stat(base::path::Join({install, std::string(desktop::kUpdateArchiveName)})).has_value());
    EXPECT_FALSE(platform::Stat(base::path::Join({install, "app", "korvex", "1.2.3.partial"})).has_value());
    EXPECT_FALSE(platform::Stat(base::path::Join({install, "state.json.tmp"})).has_value());
  }
}

}  // namespace
