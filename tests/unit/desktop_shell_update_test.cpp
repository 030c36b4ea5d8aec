#include "desktop/apply/shell_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/install/layout.h"
#include "desktop/install/state.h"
#include "desktop_install_fixture.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/zip_writer.h"
#include "test_util.h"

namespace {

using ktest::ZipItem;

// ---- findNamedFile ----

TEST(FindNamedFileTest, WalksDepthFirstInByteOrderIgnoringCase) {
  ktest::TempDir dir("find");
  struct Case {
    const char* label;
    std::vector<const char*> files;  // created under a fresh root
    const char* name;
    const char* want;  // relative to the root, "" for none
  };
  const Case cases[] = {
      {"a subdirectory sorting first wins over the root",
       {"launcher.exe", "bin/launcher.exe"},
       "launcher.exe",
       "bin/launcher.exe"},
      {"the root's own file sorting first wins", {"launcher.exe", "zz/launcher.exe"}, "launcher.exe", "launcher.exe"},
      {"deeper levels are searched", {"a/b/c/update.exe", "readme.txt"}, "update.exe", "a/b/c/update.exe"},
      {"the first of two siblings", {"b/ffmpeg.exe", "a/x/ffmpeg.exe"}, "ffmpeg.exe", "a/x/ffmpeg.exe"},
      {"letter case is ignored", {"Bin/LAUNCHER.EXE"}, "launcher.exe", "Bin/LAUNCHER.EXE"},
      {"case folding beyond ASCII", {"\xc3\x84RGER.exe"}, "\xc3\xa4rger.EXE", "\xc3\x84RGER.exe"},
      {"a directory of that name is entered, not matched", {"launcher.exe/inner.txt"}, "launcher.exe", ""},
      {"a file inside a directory of the same name", {"update.exe/update.exe"}, "update.exe", "update.exe/update.exe"},
      {"nothing of that name", {"launcher.exe.bak", "xlauncher.exe"}, "launcher.exe", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string root = dir / ("case" + std::to_string(n++));
    ASSERT_TRUE(platform::MkdirAll(root).has_value());
    for (const char* f : c.files) ktest::writeFile(base::path::Join({root, f}), f);
    const std::string want = *c.want ? base::path::Join({root, c.want}) : "";
    EXPECT_EQ(desktop::findNamedFile(root, c.name), want);
  }
  EXPECT_EQ(desktop::findNamedFile(dir / "absent", "launcher.exe"), "");
}

TEST(FindNamedFileTest, DoesNotFollowDirectoryLinks) {
  ktest::TempDir dir("findlink");
  ktest::writeFile(dir / "elsewhere/launcher.exe", "x");
  ASSERT_TRUE(platform::MkdirAll(dir / "root").has_value());
  std::error_code ec;
  std::filesystem::create_directory_symlink(
      std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>((dir / "elsewhere").c_str()))),
      std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>((dir / "root/a-link").c_str()))), ec);
  if (ec) GTEST_SKIP() << "no directory links here: " << ec.message();
  EXPECT_EQ(desktop::findNamedFile(dir / "root", "launcher.exe"), "");
}

// ---- copyFileReplace ----

class CopyFileReplaceTest : public ::testing::Test {
 protected:
  ktest::TempDir dir_{"copy"};
  std::string src_ = dir_ / "src.bin";
  std::string dest_ = dir_ / "dest dir/launcher.exe";

  void SetUp() override {
    ktest::writeFile(src_, std::string(200000, 'n') + "end");
    ASSERT_TRUE(platform::MkdirAll(dir_ / "dest dir").has_value());
  }
  bool TmpLeft() const { return platform::Stat(dest_ + ".tmp").has_value(); }
};

TEST_F(CopyFileReplaceTest, CreatesAndReplaces) {
  ASSERT_FALSE(desktop::copyFileReplace(src_, dest_));
  EXPECT_EQ(ktest::readFile(dest_), ktest::readFile(src_));
  EXPECT_FALSE(TmpLeft());

  ktest::writeFile(src_, "short");
  ASSERT_FALSE(desktop::copyFileReplace(src_, dest_));
  EXPECT_EQ(ktest::readFile(dest_), "short") << "a shorter copy leaves nothing of the longer old file";
  EXPECT_FALSE(TmpLeft());
}

TEST_F(CopyFileReplaceTest, ReplacesAReadOnlyFile) {
  ktest::writeFile(dest_, "old");
  ASSERT_TRUE(platform::SetReadOnly(dest_, true).has_value());
  er::Error err = desktop::copyFileReplace(src_, dest_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ktest::readFile(dest_), ktest::readFile(src_));
  auto st = platform::Stat(dest_);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->read_only) << "the copy is writable, so the next update can replace it";
  EXPECT_FALSE(TmpLeft());
}

TEST_F(CopyFileReplaceTest, ReplacesAStaleTemporaryFile) {
  ktest::writeFile(dest_ + ".tmp", std::string(300000, 's'));
  ASSERT_FALSE(desktop::copyFileReplace(src_, dest_));
  EXPECT_EQ(ktest::readFile(dest_), ktest::readFile(src_));
  EXPECT_FALSE(TmpLeft());
}

TEST_F(CopyFileReplaceTest, MissingSourceTouchesNothing) {
  ktest::writeFile(dest_, "old");
  er::Error err = desktop::copyFileReplace(dir_ / "absent.bin", dest_);
  ASSERT_TRUE(err);
  ASSERT_NE(err.Sys(), nullptr) << err.Text();
  EXPECT_TRUE(platform::IsNotFound(*err.Sys())) << err.Text();
  EXPECT_EQ(ktest::readFile(dest_), "old");
  EXPECT_FALSE(TmpLeft());
}

TEST_F(CopyFileReplaceTest, MissingDestinationDirectoryFails) {
  er::Error err = desktop::copyFileReplace(src_, dir_ / "no such dir/launcher.exe");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Sys(), nullptr) << err.Text();
}

TEST_F(CopyFileReplaceTest, FailedRenameKeepsTheTargetAndRemovesTheTemporaryCopy) {
  // A non-empty directory can neither be replaced by a file nor deleted.
  ktest::writeFile(dest_ + "/keep.txt", "kept");
  er::Error err = desktop::copyFileReplace(src_, dest_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Sys(), nullptr) << err.Text();
  EXPECT_EQ(ktest::readFile(dest_ + "/keep.txt"), "kept");
  EXPECT_FALSE(TmpLeft()) << "a transient file outlives no failure";
}

// ---- promoteShellToRoot ----

TEST(PromoteShellTest, CopiesLauncherAndPendingUpdater) {
  ktest::TempDir dir("promote");
  const std::string install = dir / "install";
  const std::string ver = base::path::Join({install, "shell", "s", "2.0"});
  ktest::writeFile(base::path::Join({ver, "bin", "Launcher.EXE"}), "new launcher");
  ktest::writeFile(base::path::Join({ver, "update.exe"}), "new updater");
  ktest::writeFile(desktop::LauncherPath(install), "old launcher");
  ktest::writeFile(desktop::UpdaterPath(install), "old updater");
  ASSERT_FALSE(desktop::promoteShellToRoot(install, ver));
  EXPECT_EQ(ktest::readFile(desktop::LauncherPath(install)), "new launcher");
  EXPECT_EQ(ktest::readFile(desktop::UpdaterNewPath(install)), "new updater");
  EXPECT_EQ(ktest::readFile(desktop::UpdaterPath(install)), "old updater") << "the running updater is never written";
}

TEST(PromoteShellTest, MissingProgramIsAPlainErrorAndCopiesNothing) {
  ktest::TempDir dir("promote");
  const std::string install = dir / "install";
  const std::string ver = base::path::Join({install, "shell", "s", "2.0"});
  ktest::writeFile(base::path::Join({ver, "launcher.exe"}), "new launcher");
  er::Error err = desktop::promoteShellToRoot(install, ver);
  EXPECT_EQ(err.Text(), "shell binaries missing in " + ver);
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
  ktest::writeFile(base::path::Join({desktop::LauncherPath(install), "held.txt"}), "held");
  er::Error err = desktop::promoteShellToRoot(install, ver);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Sys(), nullptr) << err.Text();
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
  std::vector<ZipItem> Programs(const std::string& prefix = "") {
    return {{.name = prefix + "launcher.exe", .data = "launcher v2"},
            {.name = prefix + "update.exe", .data = "updater v2"}};
  }
};

TEST_F(ShellUpdateTest, DownloadsUnpacksPromotesAndRecords) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  OldInstall();
  ASSERT_FALSE(desktop::CommitApp(Install(), "app/korvex/1.0.0"));
  auto entries = Programs();
  entries.push_back({.name = "extra/readme.txt", .data = "docs"});
  const auto c = Serve(" Shell ", " s ", " 2.0 ", entries);
  er::Error err = Apply(c);
  ASSERT_FALSE(err) << err.Text();

  EXPECT_EQ(Read("shell/s/2.0/launcher.exe"), "launcher v2");
  EXPECT_EQ(Read("shell/s/2.0/extra/readme.txt"), "docs") << "the warehouse keeps the whole archive";
  EXPECT_EQ(Read("launcher.exe"), "launcher v2");
  EXPECT_EQ(Read("update.exe.new"), "updater v2");
  EXPECT_EQ(Read("update.exe"), "running updater");
  const auto st = desktop::ReadState(Install());
  EXPECT_EQ(st.CurrentShell, "shell/s/2.0");
  EXPECT_EQ(st.CurrentApp, "app/korvex/1.0.0") << "the application pointer is kept";
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.back(), std::make_pair(c.Size, c.Size));
  EXPECT_TRUE(Warnings().empty());
  ExpectNoLeftovers();

  // Installed now: a second run touches nothing, not even a changed archive.
  calls_.clear();
  Write("launcher.exe", "launcher as it is");
  EXPECT_FALSE(Apply(Unserved("shell", "s", "2.0")));
  EXPECT_EQ(Read("launcher.exe"), "launcher as it is");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ShellUpdateTest, BlankIdIsStoredAndRecordedAsShell) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  OldInstall();
  ASSERT_FALSE(Apply(Serve("shell", "  ", "3.1", Programs())));
  EXPECT_EQ(Read("shell/shell/3.1/update.exe"), "updater v2");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/shell/3.1");
}

TEST_F(ShellUpdateTest, ProgramsInASubdirectoryAndInCapitalsAreFound) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  OldInstall();
  ASSERT_FALSE(Apply(Serve(
      "shell", "s", "2.0",
      {{.name = "Korvex Shell/LAUNCHER.EXE", .data = "L"}, {.name = "Korvex Shell/bin/Update.Exe", .data = "U"}})));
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
  EXPECT_EQ(err.Code(), "update.applyFailed");
  EXPECT_EQ(Read("launcher.exe"), "old launcher");
  EXPECT_FALSE(Exists("update.exe.new"));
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
  er::Error err = Apply(Unserved("shell", "s", "2.0"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Read("launcher.exe"), "warehouse launcher");
  EXPECT_EQ(Read("update.exe.new"), "warehouse updater");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/s/2.0");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ShellUpdateTest, WarehouseWithoutTheUpdaterFailsTheSameWayEveryTime) {
  OldInstall();
  Write("shell/s/2.0/launcher.exe", "warehouse launcher");
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Apply(Unserved("shell", "s", "2.0")).Code(), "update.applyFailed");
  }
  const std::vector<std::string> want(
      2, "desktop shell promote from warehouse failed: shell binaries missing in " + P("shell/s/2.0"));
  EXPECT_EQ(Warnings(), want);
  EXPECT_TRUE(calls_.empty()) << "nothing is downloaded";
  EXPECT_EQ(Read("launcher.exe"), "old launcher");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "");
}

TEST_F(ShellUpdateTest, CommitFailures) {
  OldInstall();
  Write("shell/s/2.0/launcher.exe", "warehouse launcher");
  Write("shell/s/2.0/update.exe", "warehouse updater");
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
  ASSERT_TRUE(platform::RemoveAll(P("shell/s/2.0")).has_value());
  EXPECT_EQ(Apply(Serve("shell", "s", "2.0", Programs())).Code(), "update.applyFailed");
  EXPECT_EQ(Read("launcher.exe"), "launcher v2");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "");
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
  ASSERT_FALSE(desktop::copyFileReplace(fakeApp, P("launcher.exe")));
  const std::string record = dir_ / "record.json";
  platform::SetEnv("KORVEX_FAKE_APP_RECORD", record);
  platform::SetEnv("KORVEX_FAKE_APP_SLEEP_MS", "16000");
  auto started = platform::StartProcess({P("launcher.exe"), {}, Install()}, platform::StartStyle::Hidden);
  platform::SetEnv("KORVEX_FAKE_APP_RECORD", std::nullopt);
  platform::SetEnv("KORVEX_FAKE_APP_SLEEP_MS", std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  // Running once its record is written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!platform::Stat(record).has_value() && std::chrono::steady_clock::now() < deadline) {
    platform::SleepFor(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(platform::Stat(record).has_value()) << "the launcher stand-in did not start";

  EXPECT_EQ(Apply(Serve("shell", "s", "2.0", Programs())).Code(), "update.applyFailed");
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
    again = Apply(Unserved("shell", "s", "2.0"));
  } while (again && std::chrono::steady_clock::now() < until);
  EXPECT_FALSE(again) << again.Text();
  EXPECT_EQ(Read("launcher.exe"), "launcher v2");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/s/2.0");
}

}  // namespace
