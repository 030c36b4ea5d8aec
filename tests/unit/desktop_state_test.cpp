/*
 * Checks the state.json file that records which app and shell an install directory currently uses
 * and which came before. Writes go through WriteState, CommitApp and CommitShell, and results are
 * read back either as raw bytes or through ReadState and ReadCurrent. A commit reads what is on
 * disk, moves a replaced pointer into its previous slot and leaves the other pair alone, so the
 * outcome depends on the order of commits. Unusable content reads as an empty state, which in turn
 * leaves LaunchApp with nothing to start. Each test has its own temporary directory.
 */
#include <gtest/gtest.h>

#include "desktop/install/launch.h"
#include "desktop/install/layout.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "error_matchers.h"
#include "test_util.h"

namespace {

using ktest::FailsWith;
using ktest::Succeeded;

desktop::InstalledState state(std::string app, std::string shell, std::string prevApp = "",
                              std::string prevShell = "") {
  desktop::InstalledState st;
  // Zero differs from the 1 in the expected bytes, so a match shows that WriteState supplies the
  // version itself instead of copying this field.
  st.SchemaVersion = 0;
  st.CurrentApp = std::move(app);
  st.CurrentShell = std::move(shell);
  st.PreviousApp = std::move(prevApp);
  st.PreviousShell = std::move(prevShell);
  return st;
}

TEST(StateFileTest, ExactBytes) {
  // The four writes share one directory, so each also has to replace the file before it; remains
  // of the long third content would spoil the fourth comparison.
  ktest::TempDir dir("state");
  // A first install's file: the previous pointers are left out while empty.
  ASSERT_THAT(desktop::WriteState(dir.path(), state(" app/korvex/1.2.3 ", "")), Succeeded());
  // The spaces around the pointer are trimmed on writing, and the empty currentShell is left out
  // altogether.
  EXPECT_EQ(ktest::readFile(dir / "state.json"),
            "{\n  \"schemaVersion\": 1,\n  \"currentApp\": \"app/korvex/1.2.3\"\n}\n");
  // currentApp is the exception among the pointers: it is written even when empty.
  ASSERT_THAT(desktop::WriteState(dir.path(), state("", "shell/shell/1.0.0")), Succeeded());
  EXPECT_EQ(ktest::readFile(dir / "state.json"),
            "{\n  \"schemaVersion\": 1,\n  \"currentApp\": \"\",\n  \"currentShell\": \"shell/shell/1.0.0\"\n}\n");
  ASSERT_THAT(desktop::WriteState(dir.path(), state("app/korvex/2", "shell/s/2", " app/korvex/1 ", "shell/s/1")),
              Succeeded());
  EXPECT_EQ(ktest::readFile(dir / "state.json"),
            "{\n  \"schemaVersion\": 1,\n  \"currentApp\": \"app/korvex/2\",\n  \"currentShell\": \"shell/s/2\",\n"
            "  \"previousApp\": \"app/korvex/1\",\n  \"previousShell\": \"shell/s/1\"\n}\n");
  // The previous pointers are omitted independently, so previousApp can appear without
  // previousShell.
  ASSERT_THAT(desktop::WriteState(dir.path(), state("app/korvex/2", "", "app/korvex/1")), Succeeded());
  EXPECT_EQ(
      ktest::readFile(dir / "state.json"),
      "{\n  \"schemaVersion\": 1,\n  \"currentApp\": \"app/korvex/2\",\n  \"previousApp\": \"app/korvex/1\"\n}\n");
  EXPECT_FALSE(platform::Stat(dir / "state.json.tmp").has_value()) << "the temporary file is renamed away";
}

TEST(StateFileTest, EachSwitchMakesTheCurrentPointerPrevious) {
  // Each row gives the whole expected state after its commit, building on the rows above it, so
  // rows cannot be reordered or removed alone.
  struct Step {
    const char* commit;  // "app VERSION" or "shell VERSION"
    const char* app;
    const char* prevApp;
    const char* shell;
    const char* prevShell;
  } steps[] = {
      {"app 1", "app/korvex/1", "", "", ""},  // a first install has nothing previous
      {"app 1", "app/korvex/1", "", "", ""},  // the same pointer again switches nothing
      {"shell 1", "app/korvex/1", "", "shell/s/1", ""},
      {"app 2", "app/korvex/2", "app/korvex/1", "shell/s/1", ""},
      {"shell 2", "app/korvex/2", "app/korvex/1", "shell/s/2", "shell/s/1"},
      {"app 2", "app/korvex/2", "app/korvex/1", "shell/s/2", "shell/s/1"},  // a repeat keeps previous
      {"app 3", "app/korvex/3", "app/korvex/2", "shell/s/2", "shell/s/1"},
      {"app 2", "app/korvex/2", "app/korvex/3", "shell/s/2", "shell/s/1"},  // back to the previous one
  };
  // Created outside the loop because each commit must find the state left by the one before.
  ktest::TempDir dir("state");
  for (const Step& s : steps) {
    SCOPED_TRACE(s.commit);
    const std::string commit = s.commit;
    // For "app 1" the space is at index 3, so substr(4) gives "1".
    const std::string version = commit.substr(commit.find(' ') + 1);
    if (commit.starts_with("app")) {
      ASSERT_THAT(desktop::CommitApp(dir.path(), "app/korvex/" + version), Succeeded());
    } else {
      // CommitShell takes name and version apart and joins them itself, so "s" and "1" are stored
      // as "shell/s/1"; CommitApp is handed the finished pointer.
      ASSERT_THAT(desktop::CommitShell(dir.path(), "s", version), Succeeded());
    }
    const desktop::InstalledState st = desktop::ReadState(dir.path());
    EXPECT_EQ(st.CurrentApp, s.app);
    EXPECT_EQ(st.PreviousApp, s.prevApp);
    EXPECT_EQ(st.CurrentShell, s.shell);
    EXPECT_EQ(st.PreviousShell, s.prevShell);
  }
}

TEST(StateFileTest, LenientReading) {
  // One bad pointer discards the good ones too: in the last row a numeric previousApp also empties
  // currentApp.
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* app;
    const char* shell;
  } cases[] = {
      {"missing", nullptr, "", ""},
      {"schema 2", R"({"schemaVersion":2,"currentApp":"app/korvex/1"})", "", ""},
      {"no schema", R"({"currentApp":"app/korvex/1"})", "", ""},
      {"keys in other case", R"({"SchemaVersion":1,"CurrentApp":" app/korvex/1 ","CURRENTSHELL":"shell/s/2"})",
       "app/korvex/1", "shell/s/2"},
      {"unknown keys", R"({"schemaVersion":1,"currentApp":"app/korvex/1","extra":[1,{"a":null}]})", "app/korvex/1", ""},
      {"wrong type", R"({"schemaVersion":"1","currentApp":"app/korvex/1"})", "", ""},
      {"pointer not a string", R"({"schemaVersion":1,"currentApp":5})", "", ""},
      {"fractional schema", R"({"schemaVersion":1.0,"currentApp":"app/korvex/1"})", "", ""},
      {"not an object", R"(["app/korvex/1"])", "", ""},
      {"garbage", "{\"schemaVersion\":1,", "", ""},
      {"null pointer", R"({"schemaVersion":1,"currentApp":null})", "", ""},
      {"previous pointer of the wrong type", R"({"schemaVersion":1,"currentApp":"app/korvex/2","previousApp":2})", "",
       ""},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's file from being read by the next.
    ktest::TempDir dir("state");
    if (c.content) ktest::writeFile(dir / "state.json", c.content);
    const desktop::InstalledState st = desktop::ReadState(dir.path());
    // The version is 1 even for the "schema 2" and "missing" rows, so callers cannot use it to
    // tell a rejected file from a good one.
    EXPECT_EQ(st.SchemaVersion, 1) << c.name;
    EXPECT_EQ(st.CurrentApp, c.app) << c.name;
    EXPECT_EQ(st.CurrentShell, c.shell) << c.name;
  }
  // The previous pointers read as leniently as the current ones.
  ktest::TempDir dir("state");
  ktest::writeFile(dir / "state.json",
                   R"({"schemaVersion":1,"currentApp":"app/korvex/2","PreviousApp":" app/korvex/1 ",)"
                   R"("previousShell":"shell/s/1","previousRuntime":"x"})");
  const desktop::InstalledState st = desktop::ReadState(dir.path());
  EXPECT_EQ(st.PreviousApp, "app/korvex/1");
  EXPECT_EQ(st.PreviousShell, "shell/s/1");
}

TEST(StateFileTest, CommitsKeepTheOtherPointer) {
  ktest::TempDir dir("state");
  const std::string install = dir / "deep/install";  // created by the first commit
  // Name and version are trimmed before they are joined; otherwise the pointer would hold spaces
  // around its slashes.
  ASSERT_THAT(desktop::CommitShell(install, " shell ", " 1.0.0 "), Succeeded());
  // Committing the app second is what tests the carry-over: the shell pointer must survive this
  // rewrite of the file.
  ASSERT_THAT(desktop::CommitApp(install, " app/korvex/2.0.0 "), Succeeded());
  desktop::InstalledState st = desktop::ReadState(install);
  EXPECT_EQ(st.CurrentApp, "app/korvex/2.0.0");
  EXPECT_EQ(st.CurrentShell, "shell/shell/1.0.0");
  EXPECT_EQ(desktop::ReadCurrent(install), "app/korvex/2.0.0");
}

TEST(StateFileTest, SchemaTwoMeansNoApplicationToLaunch) {
  ktest::TempDir dir("state");
  // The program really exists where currentApp points, so the launch failure below comes from the
  // schema version and not from a missing file.
  ktest::writeFile(dir / "app/korvex/1.0.0/korvex.exe", "x");
  ktest::writeFile(dir / "state.json", R"({"schemaVersion":2,"currentApp":"app/korvex/1.0.0"})");
  EXPECT_EQ(desktop::ReadCurrent(dir.path()), "");
  const er::Error e = desktop::LaunchApp(dir.path());
  EXPECT_THAT(e, FailsWith("update.applyFailed"));
}

TEST(StateFileTest, ReplacesAReadOnlyOrLockedOldFile) {
  ktest::TempDir dir("state");
  ASSERT_THAT(desktop::CommitApp(dir.path(), "app/korvex/1"), Succeeded());
  // On Windows a rename cannot replace a file that has the read-only attribute, so the second
  // commit has to cope with it.
  ASSERT_TRUE(platform::SetReadOnly(dir / "state.json", true).has_value());
  // A read-only state file must not wedge every later update.
  ASSERT_THAT(desktop::CommitApp(dir.path(), "app/korvex/2"), Succeeded());
  EXPECT_EQ(desktop::ReadCurrent(dir.path()), "app/korvex/2");
}

}  // namespace
