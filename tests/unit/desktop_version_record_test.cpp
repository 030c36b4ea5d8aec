/*
 * Records the files of an installed version directory, then damages that directory in different
 * ways and checks which path is reported. The fixture rebuilds the same small tree,
 * recordVersionFiles writes the record into it, and damagedVersionFile later compares the tree
 * with that record. The other tests cover the record's text, a component that already uses the
 * record's name, and finding the program when the record sits beside a single folder.
 */
#include "desktop/install/version_record_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "desktop/install/launch_internal.h"
#include "error_matchers.h"
#include "platform/fs.h"
#include "test_util.h"

namespace {

using ktest::readFile;
using ktest::writeFile;

class VersionRecordTest : public ::testing::Test {
 public:
  std::string P(const std::string& rel) const { return base::path::Join({Dir(), rel}); }
  std::string Dir() const { return dir_ / "1.2.0"; }
  // Three sizes matter to the tests: 7 bytes for the program, 5000 for the data file, and an empty
  // file, which can be damaged by growing but not by truncation.
  void Fill() const {
    writeFile(P("korvex.exe"), "program");
    writeFile(P("res/data.bin"), std::string(5000, 'd'));
    writeFile(P("res/empty.txt"), "");
  }
  ktest::TempDir dir_{"version"};
};

TEST_F(VersionRecordTest, TellsAWholeDirectoryFromADamagedOne) {
  struct Case {
    const char* label;
    std::function<void(const VersionRecordTest&)> damage;
    // Empty means the directory counts as whole. Otherwise this is the damaged file's path
    // relative to the directory, with forward slashes, or the record's own name when the record is
    // missing or unusable.
    std::optional<std::string> want;
  };
  const std::string record(desktop::kVersionRecordName);
  const std::vector<Case> cases = {
      {"whole", [](const VersionRecordTest&) {}, std::nullopt},
      {"a file the application wrote later", [](const VersionRecordTest& t) { writeFile(t.P("cache.db"), "x"); },
       std::nullopt},
      {"a file removed", [](const VersionRecordTest& t) { (void)platform::Remove(t.P("res/data.bin")); },
       "res/data.bin"},
      {"a file truncated", [](const VersionRecordTest& t) { writeFile(t.P("res/data.bin"), "short"); }, "res/data.bin"},
      {"an empty file grown", [](const VersionRecordTest& t) { writeFile(t.P("res/empty.txt"), "x"); },
       "res/empty.txt"},
      {"a file become a directory",
       [](const VersionRecordTest& t) {
         (void)platform::Remove(t.P("korvex.exe"));
         // The same path now names a directory, so a check that merely asks whether korvex.exe
         // exists would pass.
         writeFile(t.P("korvex.exe/x"), "program");
       },
       "korvex.exe"},
      {"the record removed", [record](const VersionRecordTest& t) { (void)platform::Remove(t.P(record)); }, record},
      {"the record zero-filled",
       [record](const VersionRecordTest& t) { writeFile(t.P(record), std::string(300, '\0')); }, record},
      {"the record of another format",
       [record](const VersionRecordTest& t) { writeFile(t.P(record), R"({"format": "x", "files": []})"); }, record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, such as cache.db or a directory named korvex.exe. It
    // must also succeed in the first round, when the directory does not exist yet.
    ASSERT_TRUE(platform::RemoveAll(Dir()).has_value());
    Fill();
    ASSERT_THAT(desktop::recordVersionFiles(Dir()), ktest::Succeeded());
    c.damage(*this);
    EXPECT_EQ(desktop::damagedVersionFile(Dir()), c.want);
  }
}

TEST_F(VersionRecordTest, ListsEveryFileWithItsSizeAndDigest) {
  Fill();
  ASSERT_THAT(desktop::recordVersionFiles(Dir()), ktest::Succeeded());
  const std::string text = readFile(P(std::string(desktop::kVersionRecordName)));
  EXPECT_NE(text.find(R"({"path": "res/data.bin", "size": 5000, "sha256": ")"), std::string::npos) << text;
  // SHA-256 of "program".
  EXPECT_NE(text.find(R"({"path": "korvex.exe", "size": 7, "sha256": )"
                      R"("1310ca2c8932dbd118668bd97442558a3e1f546b5e15c69699dfbd6024f548d8"})"),
            std::string::npos)
      << text;
}

TEST_F(VersionRecordTest, AComponentHoldingTheRecordsNameIsRefused) {
  // The second spelling differs just in letter case, so the name must be compared without regard
  // to case.
  for (const char* name : {".korvex-version.json", ".KORVEX-Version.JSON"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(platform::RemoveAll(Dir()).has_value());
    Fill();
    writeFile(P(name), "the component's own");
    const er::Error err = desktop::recordVersionFiles(Dir());
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("the name of the updater's record of its files"), std::string::npos) << err.Text();
    // Refusal has to come before anything is written, or the component's file would be lost.
    EXPECT_EQ(readFile(P(name)), "the component's own");
  }
}

TEST_F(VersionRecordTest, TheRecordDoesNotHideAnApplicationInOneFolder) {
  // The directory holds nothing but bin until the record is written next to it. The lookup must
  // still descend into bin, as though the record were not there.
  writeFile(P("bin/korvex.exe"), "program");
  ASSERT_THAT(desktop::recordVersionFiles(Dir()), ktest::Succeeded());
  EXPECT_EQ(desktop::ResolveAppExeFromDir(Dir()), std::optional<std::string>(P("bin/korvex.exe")));
}

}  // namespace
