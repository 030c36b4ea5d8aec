/*
 * Checks how an install directory is recognised, how the program to start is found in it, and how
 * a waiting updater replaces the old one. The tests work in throwaway directories with tiny text
 * files in place of programs, so launch calls appear only where they must fail. CommitApp writes
 * the state that the lookups then read back. Within a test the steps share one directory or case
 * setup, so their order matters: an expectation depends on the files and commits made before it.
 */
#include <gtest/gtest.h>

#include "desktop/install/launch.h"
#include "desktop/install/launch_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop_install_fixture.h"
#include "error_matchers.h"
#include "platform/fs.h"
#include "test_util.h"

namespace {

using ktest::FailsWith;
using ktest::Succeeded;

TEST(DiscoveryTest, InstallDirFromAppDir) {
  ktest::TempDir dir("disc");
  const std::string install = dir / "Björn's 测试";
  const std::string appDir = base::path::Join({install, "app", "korvex", "1.0.0"});
  ASSERT_TRUE(platform::MkdirAll(appDir).has_value());

  // The app/korvex/1.0.0 layout is already on disk here, so the path's shape alone is not enough.
  EXPECT_FALSE(desktop::installDirFromAppDir(appDir).has_value()) << "no state, no update.exe";

  ASSERT_THAT(desktop::CommitApp(install, "app/korvex/1.0.0"), Succeeded());
  EXPECT_EQ(desktop::installDirFromAppDir(appDir), install);

  // This commit succeeds although no 2.0.0 directory exists. It leaves 1.0.0 as the previous
  // version at most, and that does not count as a match.
  ASSERT_THAT(desktop::CommitApp(install, "app/korvex/2.0.0"), Succeeded());
  EXPECT_FALSE(desktop::installDirFromAppDir(appDir).has_value()) << "the state names another version";
  ktest::writeFile(base::path::Join({install, "update.exe"}), "x");
  EXPECT_TRUE(desktop::installDirFromAppDir(appDir).has_value()) << "update.exe marks the install directory";

  // Only a directory literally called "app" counts.
  const std::string other = base::path::Join({install, "App", "korvex", "1.0.0"});
  // update.exe is in place by now, so a missing marker cannot be the reason for the refusal.
  EXPECT_FALSE(desktop::installDirFromAppDir(other).has_value());
}

TEST(ResolveAppTest, FromDirDescendsSingleSubdirectoriesButResolveAppExeDoesNot) {
  ktest::TempDir dir("resolve");
  const std::string appDir = dir / "app/korvex/1.0.0";
  ktest::writeFile(base::path::Join({appDir, "inner", "deeper", "korvex.exe"}), "x");
  ASSERT_THAT(desktop::CommitApp(dir.path(), "app/korvex/1.0.0"), Succeeded());

  // The descent goes through inner and deeper because each level holds one folder and nothing
  // else. ResolveAppExe starts from the install directory and the committed version, and accepts
  // korvex.exe only directly inside that version.
  EXPECT_EQ(desktop::ResolveAppExeFromDir(appDir), base::path::Join({appDir, "inner", "deeper", "korvex.exe"}));
  EXPECT_FALSE(desktop::ResolveAppExe(dir.path()).has_value());
  EXPECT_THAT(desktop::LaunchApp(dir.path()), FailsWith("update.applyFailed"));

  // A second entry beside the single folder stops the descent.
  ktest::writeFile(base::path::Join({appDir, "readme.txt"}), "x");
  EXPECT_FALSE(desktop::ResolveAppExeFromDir(appDir).has_value());

  // A directory named like the application is not it, at the top or below.
  ASSERT_TRUE(platform::MkdirAll(base::path::Join({appDir, "korvex.exe"})).has_value());
  EXPECT_FALSE(desktop::ResolveAppExe(dir.path()).has_value());
  EXPECT_FALSE(desktop::ResolveAppExeFromDir(appDir).has_value());
  // The directory has to go first, since the next step needs its name for a regular file.
  ASSERT_TRUE(platform::Remove(base::path::Join({appDir, "korvex.exe"})).has_value());

  ktest::writeFile(base::path::Join({appDir, "korvex.exe"}), "x");
  // readme.txt and inner are still there: extra entries do not matter once korvex.exe is at the
  // top.
  EXPECT_EQ(desktop::ResolveAppExe(dir.path()), base::path::Join({appDir, "korvex.exe"}));
}

TEST(FindAppToStartTest, FallsBackToThePreviousVersionOnlyWhenTheCurrentOneIsIncomplete) {
  struct Case {
    const char* name;
    const char*
        current;  // what app/korvex/2 holds: "exe", "dir" (korvex.exe a directory), "" (nothing), nullptr (missing)
    const char* previous;  // the same for app/korvex/1
    bool recordPrevious;   // state.json names app/korvex/1 as previous
    const char* started;   // the version whose korvex.exe is started; "" for none (bootstrap)
  } cases[] = {
      {"current whole", "exe", "exe", true, "2"},           {"current empty", "", "exe", true, "1"},
      {"current missing", nullptr, "exe", true, "1"},       {"current's program a directory", "dir", "exe", true, "1"},
      {"previous not recorded", nullptr, "exe", false, ""}, {"previous incomplete too", "", "", true, ""},
      {"previous missing too", nullptr, nullptr, true, ""},
  };
  // The null check comes first because a std::string must not be built from nullptr. An empty
  // string matches neither comparison and so leaves an empty version directory. A failed ASSERT
  // here returns from the lambda only, and the case carries on.
  auto place = [](const std::string& versionDir, const char* what) {
    if (what == nullptr) return;
    ASSERT_TRUE(platform::MkdirAll(versionDir).has_value());
    const std::string exe = base::path::Join({versionDir, "korvex.exe"});
    if (std::string(what) == "exe") ktest::writeFile(exe, "x");
    if (std::string(what) == "dir") {
      ASSERT_TRUE(platform::MkdirAll(exe).has_value());
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ktest::TempDir dir("fallback");
    place(dir / "app/korvex/2", c.current);
    place(dir / "app/korvex/1", c.previous);
    // Version 1 must be committed before version 2, as the later commit becomes current and pushes
    // the earlier one to previous. Without this step version 1 may be whole on disk and still not
    // be used.
    if (c.recordPrevious) {
      ASSERT_THAT(desktop::CommitApp(dir.path(), "app/korvex/1"), Succeeded());
    }
    ASSERT_THAT(desktop::CommitApp(dir.path(), "app/korvex/2"), Succeeded());
    // Taken after both commits, so that the state they write belongs to the baseline and only
    // changes made by the lookup would show.
    const ktest::Tree before = ktest::snapshot(dir.path());

    const desktop::AppToStart app = desktop::FindAppToStart(dir.path());
    // The recorded names are reported whatever gets started. For "current missing", current stays
    // app/korvex/2 while exe points into app/korvex/1 and fromPrevious is true.
    EXPECT_EQ(app.current, "app/korvex/2");
    EXPECT_EQ(app.previous, c.recordPrevious ? "app/korvex/1" : "");
    const std::string started = c.started;
    if (started.empty()) {
      EXPECT_EQ(app.exe, "");
    } else {
      EXPECT_EQ(app.exe, base::path::Join({dir.path(), "app", "korvex", started, "korvex.exe"}));
    }
    EXPECT_EQ(app.fromPrevious, started == "1");
    EXPECT_EQ(ktest::snapshot(dir.path()), before) << "nothing on disk changes";
  }
}

TEST(PendingSwapTest, RenamesTheNewUpdaterOverTheOld) {
  ktest::TempDir dir("swap");
  EXPECT_THAT(desktop::ApplyPendingUpdaterSwap(dir.path()), Succeeded()) << "nothing pending is success";

  ktest::writeFile(dir / "update.exe", "old");
  // The differing contents show which file ends up as update.exe; the .new name must be gone
  // afterwards, or the swap would still look pending.
  ktest::writeFile(dir / "update.exe.new", "new");
  EXPECT_THAT(desktop::ApplyPendingUpdaterSwap(dir.path()), Succeeded());
  EXPECT_EQ(ktest::readFile(dir / "update.exe"), "new");
  EXPECT_FALSE(platform::Stat(dir / "update.exe.new").has_value());

  // Without an old updater the new one still lands.
  ASSERT_TRUE(platform::Remove(dir / "update.exe").has_value());
  ktest::writeFile(dir / "update.exe.new", "newer");
  EXPECT_THAT(desktop::ApplyPendingUpdaterSwap(dir.path()), Succeeded());
  EXPECT_EQ(ktest::readFile(dir / "update.exe"), "newer");
}

TEST(StartUpdaterTest, MissingUpdaterIsCoded) {
  ktest::TempDir dir("start");
  // The directory is empty, so the call has to report the missing program by its error code.
  EXPECT_THAT(desktop::StartUpdater(dir.path(), {"--bootstrap"}), FailsWith("update.updaterMissing"));
}

}  // namespace
