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

TEST(StateFileTest, ExactBytes) {
  ktest::TempDir dir("state");
  ASSERT_THAT(desktop::WriteState(dir.path(), {0, " app/korvex/1.2.3 ", ""}), Succeeded());
  EXPECT_EQ(ktest::readFile(dir / "state.json"),
            "{\n  \"schemaVersion\": 1,\n  \"currentApp\": \"app/korvex/1.2.3\"\n}\n");
  ASSERT_THAT(desktop::WriteState(dir.path(), {1, "", "shell/shell/1.0.0"}), Succeeded());
  EXPECT_EQ(ktest::readFile(dir / "state.json"),
            "{\n  \"schemaVersion\": 1,\n  \"currentApp\": \"\",\n  \"currentShell\": \"shell/shell/1.0.0\"\n}\n");
  EXPECT_FALSE(platform::Stat(dir / "state.json.tmp").has_value()) << "the temporary file is renamed away";
}

TEST(StateFileTest, LenientReading) {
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
  };
  for (const auto& c : cases) {
    ktest::TempDir dir("state");
    if (c.content) ktest::writeFile(dir / "state.json", c.content);
    const desktop::InstalledState st = desktop::ReadState(dir.path());
    EXPECT_EQ(st.SchemaVersion, 1) << c.name;
    EXPECT_EQ(st.CurrentApp, c.app) << c.name;
    EXPECT_EQ(st.CurrentShell, c.shell) << c.name;
  }
}

TEST(StateFileTest, CommitsKeepTheOtherPointer) {
  ktest::TempDir dir("state");
  const std::string install = dir / "deep/install";  // created by the first commit
  ASSERT_THAT(desktop::CommitShell(install, " shell ", " 1.0.0 "), Succeeded());
  ASSERT_THAT(desktop::CommitApp(install, " app/korvex/2.0.0 "), Succeeded());
  desktop::InstalledState st = desktop::ReadState(install);
  EXPECT_EQ(st.CurrentApp, "app/korvex/2.0.0");
  EXPECT_EQ(st.CurrentShell, "shell/shell/1.0.0");
  EXPECT_EQ(desktop::ReadCurrent(install), "app/korvex/2.0.0");
}

TEST(StateFileTest, SchemaTwoMeansNoApplicationToLaunch) {
  ktest::TempDir dir("state");
  ktest::writeFile(dir / "app/korvex/1.0.0/korvex.exe", "x");
  ktest::writeFile(dir / "state.json", R"({"schemaVersion":2,"currentApp":"app/korvex/1.0.0"})");
  EXPECT_EQ(desktop::ReadCurrent(dir.path()), "");
  const er::Error e = desktop::LaunchApp(dir.path());
  EXPECT_THAT(e, FailsWith("update.applyFailed"));
}

TEST(StateFileTest, ReplacesAReadOnlyOrLockedOldFile) {
  ktest::TempDir dir("state");
  ASSERT_THAT(desktop::CommitApp(dir.path(), "app/korvex/1"), Succeeded());
  ASSERT_TRUE(platform::SetReadOnly(dir / "state.json", true).has_value());
  // A read-only state file must not wedge every later update.
  ASSERT_THAT(desktop::CommitApp(dir.path(), "app/korvex/2"), Succeeded());
  EXPECT_EQ(desktop::ReadCurrent(dir.path()), "app/korvex/2");
}

}  // namespace
