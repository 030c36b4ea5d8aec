/*
 * Checks the update of the shell, that is launcher.exe and update.exe in the install root.
 * applyShellComponent gets a version into its own directory below shell, the warehouse, by
 * downloading it or by reusing an intact copy. promoteShellToRoot then copies its launcher over
 * the root one and its updater to update.exe.new, and the state's current shell is written last.
 * Because of that order a failed run leaves the pointer alone, and a later one can reuse a
 * warehouse that is complete. The fixture supplies the install directory, the server, the progress
 * calls and the captured warnings.
 */
#include "desktop/apply/shell_update_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/install/files_internal.h"
#include "desktop/install/layout.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop_install_fixture.h"
#include "error_matchers.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/zip_writer.h"
#include "test_util.h"

namespace {

using ktest::FailsWith;
using ktest::Succeeded;
using ktest::ZipItem;

// ---- promoteShellToRoot ----

TEST(PromoteShellTest, CopiesLauncherAndPendingUpdater) {
  ktest::TempDir dir("promote");
  const std::string install = dir / "install";
  const std::string ver = base::path::Join({install, "shell", "s", "2.0"});
  // One folder down and partly in capitals, so the search must look below the version directory
  // and ignore letter case.
  ktest::writeFile(base::path::Join({ver, "bin", "Launcher.EXE"}), "new launcher");
  ktest::writeFile(base::path::Join({ver, "update.exe"}), "new updater");
  ktest::writeFile(desktop::LauncherPath(install), "old launcher");
  ktest::writeFile(desktop::UpdaterPath(install), "old updater");
  ASSERT_THAT(desktop::promoteShellToRoot(install, ver), Succeeded());
  EXPECT_EQ(ktest::readFile(desktop::LauncherPath(install)), "new launcher");
  EXPECT_EQ(ktest::readFile(desktop::UpdaterNewPath(install)), "new updater");
  EXPECT_EQ(ktest::readFile(desktop::UpdaterPath(install)), "old updater") << "the running updater is never written";
}

TEST(PromoteShellTest, MissingProgramIsAPlainErrorAndCopiesNothing) {
  ktest::TempDir dir("promote");
  const std::string install = dir / "install";
  const std::string ver = base::path::Join({install, "shell", "s", "2.0"});
  // Only the launcher is there. Both programs have to be found before either is copied, or the
  // root would get a launcher without its matching updater.
  ktest::writeFile(base::path::Join({ver, "launcher.exe"}), "new launcher");
  er::Error err = desktop::promoteShellToRoot(install, ver);
  EXPECT_EQ(err.Text(), "shell binaries missing in " + ver);
  // No code at this level: applyShellComponent reports the failure as "update.applyFailed" and
  // puts this text in its warning.
  EXPECT_TRUE(err.Code().empty());
  EXPECT_FALSE(platform::Stat(desktop::LauncherPath(install)).has_value());
}

// A launcher that cannot be replaced fails the promotion and leaves no launcher.exe.tmp.
TEST(PromoteShellTest, FailedPromotionLeavesNoTemporaryLauncher) {
  ktest::TempDir dir("promote");
  const std::string install = dir / "install";
  const std::string ver = base::path::Join({install, "shell", "s", "2.0"});
  ktest::writeFile(base::path::Join({ver, "launcher.exe"}), "new launcher");
  ktest::writeFile(base::path::Join({ver, "update.exe"}), "new updater");
  // Makes launcher.exe a directory with a file in it, which a file cannot replace, so the
  // promotion fails after both programs were found.
  ktest::writeFile(base::path::Join({desktop::LauncherPath(install), "held.txt"}), "held");
  er::Error err = desktop::promoteShellToRoot(install, ver);
  ASSERT_TRUE(err);
  // The failure comes from a file operation, so the system's error must still be attached.
  EXPECT_NE(err.Sys(), nullptr) << err.Text();
  // Lstat would also report a link whose target is gone, so nothing at all may stand at this path.
  EXPECT_FALSE(platform::Lstat(desktop::LauncherPath(install) + ".tmp").has_value());
  EXPECT_FALSE(platform::Lstat(desktop::UpdaterNewPath(install)).has_value()) << "stops at the launcher";
}

// ---- applyShellComponent ----

class ShellUpdateTest : public ktest::InstallTest {
 protected:
  er::Error Apply(const desktop::Component& c) { return desktop::applyShellComponent(ctx_, Install(), c, progress_); }

  // The running updater and the old launcher of an existing installation.
  void OldInstall() {
    Write("update.exe", "running updater");
    Write("launcher.exe", "old launcher");
  }
  // The "v2" contents differ from the old root files and from the warehouse ones in other tests,
  // so a check can tell where a root file came from.
  std::vector<ZipItem> Programs(const std::string& prefix = "") {
    return {{.name = prefix + "launcher.exe", .data = "launcher v2"},
            {.name = prefix + "update.exe", .data = "updater v2"}};
  }
};

TEST_F(ShellUpdateTest, DownloadsUnpacksPromotesAndRecords) {
  // A fatal failure inside RequireServer ends only that function; the wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  OldInstall();
  // Recorded first, so that the shell's own commit can be seen to keep it.
  ASSERT_THAT(desktop::CommitApp(Install(), "app/korvex/1.0.0"), Succeeded());
  auto entries = Programs();
  entries.push_back({.name = "extra/readme.txt", .data = "docs"});
  // The blanks and the capital are there to be normalised: the version must still land in
  // shell/s/2.0.
  const auto c = Serve(" Shell ", " s ", " 2.0 ", entries);
  er::Error err = Apply(c);
  ASSERT_THAT(err, Succeeded());

  EXPECT_EQ(Read("shell/s/2.0/launcher.exe"), "launcher v2");
  EXPECT_EQ(Read("shell/s/2.0/extra/readme.txt"), "docs") << "the warehouse keeps the whole archive";
  EXPECT_EQ(Read("launcher.exe"), "launcher v2");
  EXPECT_EQ(Read("update.exe.new"), "updater v2");
  EXPECT_EQ(Read("update.exe"), "running updater");
  const auto st = desktop::ReadState(Install());
  EXPECT_EQ(st.CurrentShell, "shell/s/2.0");
  EXPECT_EQ(st.CurrentApp, "app/korvex/1.0.0") << "the application pointer is kept";
  ASSERT_FALSE(calls_.empty());
  // The last progress report has to be complete, with both numbers equal to the archive's size.
  EXPECT_EQ(calls_.back(), std::make_pair(c.Size, c.Size));
  EXPECT_TRUE(Warnings().empty());
  ExpectNoLeftovers();

  // Installed now: a second run touches nothing, not even a changed archive.
  calls_.clear();
  // A marker that another promotion would overwrite.
  Write("launcher.exe", "launcher as it is");
  EXPECT_THAT(Apply(Unserved("shell", "s", "2.0")), Succeeded());
  EXPECT_EQ(Read("launcher.exe"), "launcher as it is");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ShellUpdateTest, BlankIdIsStoredAndRecordedAsShell) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  OldInstall();
  // A blank id falls back to "shell", and the directory and the recorded pointer have to agree on
  // it.
  ASSERT_THAT(Apply(Serve("shell", "  ", "3.1", Programs())), Succeeded());
  EXPECT_EQ(Read("shell/shell/3.1/update.exe"), "updater v2");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/shell/3.1");
}

TEST_F(ShellUpdateTest, ProgramsInASubdirectoryAndInCapitalsAreFound) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  OldInstall();
  // The two programs lie in different folders, so finding one must not settle where the other is
  // looked for.
  ASSERT_THAT(Apply(Serve("shell", "s", "2.0",
                          {{.name = "Korvex Shell/LAUNCHER.EXE", .data = "L"},
                           {.name = "Korvex Shell/bin/Update.Exe", .data = "U"}})),
              Succeeded());
  EXPECT_EQ(Read("launcher.exe"), "L");
  EXPECT_EQ(Read("update.exe.new"), "U");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/s/2.0");
}

TEST_F(ShellUpdateTest, ArchiveWithoutTheUpdaterFailsAndPromotesNothing) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  OldInstall();
  // A read-only file in the staging directory must not keep it from being removed.
  er::Error err = Apply(
      Serve("shell", "s", "2.0", {{.name = "launcher.exe", .data = "L", .external_attrs = ktest::UnixAttrs(0100444)}}));
  EXPECT_THAT(err, FailsWith("update.applyFailed"));
  EXPECT_EQ(Read("launcher.exe"), "old launcher");
  EXPECT_FALSE(Exists("update.exe.new"));
  // Neither the version directory nor its staging directory may stay, or a later run could meet an
  // incomplete version in the warehouse.
  EXPECT_FALSE(Exists("shell/s/2.0"));
  EXPECT_FALSE(Exists("shell/s/2.0.partial"));
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "");
  EXPECT_EQ(Warnings(), std::vector<std::string>{"desktop update shell archive lacks the programs of its kind"});
  ExpectNoLeftovers();
}

TEST_F(ShellUpdateTest, WarehouseWithTheLauncherIsPromotedWithoutDownloading) {
  OldInstall();
  Write("shell/s/2.0/nested/launcher.exe", "warehouse launcher");
  Write("shell/s/2.0/nested/update.exe", "warehouse updater");
  // Has to come after the two writes: a file changed after Record makes the version count as
  // damaged, as a later test shows.
  Record("shell/s/2.0");
  er::Error err = Apply(Unserved("shell", "s", "2.0"));
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(Read("launcher.exe"), "warehouse launcher");
  EXPECT_EQ(Read("update.exe.new"), "warehouse updater");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/s/2.0");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ShellUpdateTest, WarehouseWithoutTheUpdaterFailsTheSameWayEveryTime) {
  OldInstall();
  Write("shell/s/2.0/launcher.exe", "warehouse launcher");
  Record("shell/s/2.0");
  // The second attempt must meet the same state as the first. The incomplete warehouse is neither
  // removed nor downloaded again, so the same warning comes twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THAT(Apply(Unserved("shell", "s", "2.0")), FailsWith("update.applyFailed"));
  }
  const std::vector<std::string> want(
      2, "desktop shell promote from warehouse failed: shell binaries missing in " + P("shell/s/2.0"));
  EXPECT_EQ(Warnings(), want);
  EXPECT_TRUE(calls_.empty()) << "nothing is downloaded";
  EXPECT_EQ(Read("launcher.exe"), "old launcher");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "");
}

TEST_F(ShellUpdateTest, DamagedWarehouseIsDownloadedAgain) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  OldInstall();
  Write("shell/s/2.0/launcher.exe", "warehouse launcher");
  Write("shell/s/2.0/update.exe", "warehouse updater");
  Record("shell/s/2.0");
  // Changed after Record, so the file no longer matches what was recorded and the warehouse copy
  // may not be reused.
  Write("shell/s/2.0/update.exe", "cut");
  ASSERT_THAT(Apply(Serve("shell", "s", "2.0", Programs())), Succeeded());
  EXPECT_FALSE(calls_.empty());
  EXPECT_EQ(Read("launcher.exe"), "launcher v2");
  EXPECT_EQ(Read("update.exe.new"), "updater v2");
  EXPECT_EQ(Warnings(),
            std::vector<std::string>{"desktop update shell/s/2.0 is damaged (update.exe); installing it again"});
  ExpectNoLeftovers();
}

TEST_F(ShellUpdateTest, CommitFailures) {
  OldInstall();
  Write("shell/s/2.0/launcher.exe", "warehouse launcher");
  Write("shell/s/2.0/update.exe", "warehouse updater");
  Record("shell/s/2.0");
  // From here on a promotion can succeed, but the new pointer cannot be saved.
  BlockStateWrites();
  // After reusing the warehouse the state writer's error comes back as it is.
  er::Error err = Apply(Unserved("shell", "s", "2.0"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Code().empty()) << err.Text();
  EXPECT_NE(err.Sys(), nullptr) << err.Text();
  EXPECT_EQ(Read("launcher.exe"), "warehouse launcher") << "promoted before the commit failed";
  EXPECT_TRUE(Warnings().empty()) << "the caller logs the error it gets back";

  // After a download it is "update.applyFailed", and the cause is logged here.
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  // With the warehouse gone, the second half has to take the download path.
  ASSERT_TRUE(platform::RemoveAll(P("shell/s/2.0")).has_value());
  EXPECT_THAT(Apply(Serve("shell", "s", "2.0", Programs())), FailsWith("update.applyFailed"));
  EXPECT_EQ(Read("launcher.exe"), "launcher v2");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "");
  // One warning in all, from the download path; the reuse above added none.
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_TRUE(Warnings()[0].starts_with("desktop shell commit failed: open " + P("state.json.tmp"))) << Warnings()[0];
}

// On Windows a running program's file cannot be replaced or deleted. The promotion waits about
// 10 s for it; a launcher still running after that fails the promotion.
TEST_F(ShellUpdateTest, LauncherInUseFailsThePromotion) {
  if (!platform::kWindowsPaths) GTEST_SKIP() << "a running program's file can be replaced here";
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  auto self = platform::SelfExePath();
  ASSERT_TRUE(self.has_value());
  const std::string fakeApp = base::path::Join({base::path::Dir(*self), KORVEX_FAKE_APP_NAME});
  Write("update.exe", "running updater");
  ASSERT_TRUE(platform::MkdirAll(Install()).has_value());
  // A real program stands in for the launcher, so that Windows holds its file while it runs.
  ASSERT_THAT(desktop::copyFileReplace(fakeApp, P("launcher.exe")), Succeeded());
  const std::string record = dir_ / "record.json";
  platform::SetEnv("KORVEX_FAKE_APP_RECORD", record);
  // 16 s against a wait of about 10 s leaves roughly 6 s for the start, the download and the
  // unpacking before the promotion begins.
  platform::SetEnv("KORVEX_FAKE_APP_SLEEP_MS", "16000");
  auto started = platform::StartProcess({P("launcher.exe"), {}, Install()}, platform::StartStyle::Hidden);
  // The child got its environment when it started, so clearing the variables now affects only
  // processes started later.
  platform::SetEnv("KORVEX_FAKE_APP_RECORD", std::nullopt);
  platform::SetEnv("KORVEX_FAKE_APP_SLEEP_MS", std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  // Running once its record is written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 50 ms until the deadline. Going on before the program runs could let the promotion
  // succeed.
  while (!platform::Stat(record).has_value() && std::chrono::steady_clock::now() < deadline) {
    platform::SleepFor(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(platform::Stat(record).has_value()) << "the launcher stand-in did not start";

  EXPECT_THAT(Apply(Serve("shell", "s", "2.0", Programs())), FailsWith("update.applyFailed"));
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("desktop shell promote to root failed: ")) << warnings[0];
  EXPECT_EQ(Read("shell/s/2.0/launcher.exe"), "launcher v2") << "the warehouse stays";
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "");

  // Once the program has ended, the next attempt reuses the warehouse.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  er::Error again;
  do {
    platform::SleepFor(std::chrono::milliseconds(200));
    // An error counts as true, so the loop repeats while the attempt fails and time is left. The
    // early attempts may still find the launcher running, which is why one failure does not end
    // the test.
    again = Apply(Unserved("shell", "s", "2.0"));
  } while (again && std::chrono::steady_clock::now() < until);
  EXPECT_THAT(again, Succeeded());
  EXPECT_EQ(Read("launcher.exe"), "launcher v2");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/s/2.0");
}

}  // namespace
