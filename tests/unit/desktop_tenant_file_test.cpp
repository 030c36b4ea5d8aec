/*
 * Checks how the tenant host and referrer id are decoded, validated, stored in a small JSON file
 * in the install directory, and recovered from the name of a setup directory. Raw bytes pass
 * through decodeTenantJson and parseTenantFile; WriteTenantFile normalises the fields, drops
 * invalid ones and deletes the file when none is left. The absorb functions walk up from a
 * program's path to the nearest directory with a setup name and record what it carries, but only
 * while no tenant file exists. Because of that last rule, tests that absorb repeatedly must clear
 * the file in between.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "desktop/install/setup_name_internal.h"
#include "error_matchers.h"
#include "platform/fs.h"
#include "test_util.h"

namespace desktop {
namespace {

using ktest::Succeeded;

const std::string kRef = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
// The same id as kRef in capitals; tests feed this form in and expect kRef back, which shows that
// ids are lowered.
const std::string kRefUpper = "3F2B8C1E-9A4D-4E6F-8B2A-1C3D5E7F9A0B";

// Each ASCII character becomes its own byte followed by a zero, so "{" turns into 7B 00. Other
// characters would come out wrong, as nothing is really converted.
std::string utf16le(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xFF\xFE") : std::string();
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// The zero byte comes first here, so "{" turns into 00 7B. The decoder leaves this order
// untouched, which makes it an input for the rejection cases.
std::string utf16be(std::string_view ascii, bool bom) {
  std::string out = bom ? std::string("\xFE\xFF") : std::string();
  for (char c : ascii) {
    out += '\0';
    out += c;
  }
  return out;
}

// The install directory sits below the temporary root, and the setup-named paths are built beside
// it, so the walk up from a program never passes through the install directory itself.
class DesktopTenantFileTest : public ::testing::Test {
 protected:
  std::string install() const { return tmp_ / "install"; }
  std::string tenantPath() const { return TenantFilePath(install()); }
  // WriteTenantFile does not create a missing install directory, so it has to exist before a test
  // starts.
  void SetUp() override { ASSERT_TRUE(platform::MkdirAll(install())); }
  // Lstat reports whatever occupies the path, including a directory or a dangling link, and not
  // just a readable file.
  bool tenantExists() const { return platform::Lstat(tenantPath()).has_value(); }

  ktest::TempDir tmp_{"tenant"};
};

TEST(DesktopTenantJson, DecodeTable) {
  const std::string json = R"({"tenantHost":"acme"})";
  struct Case {
    std::string in;
    std::string want;
  };
  // Unrecognised input comes back unchanged instead of failing. Without a mark, UTF-16 is detected
  // only from 4 bytes and an even length: "{}" takes 4 bytes and is decoded, while "{" takes 2 and
  // is kept. An incomplete two-byte UTF-8 mark is kept as well.
  const std::vector<Case> table = {
      {json, json},
      {"\xEF\xBB\xBF" + json, json},
      {utf16le(json, true), json},
      {utf16le(json, false), json},
      {"\xEF\xBB\xBF" + utf16le(json, true), json},              // a UTF-8 mark before a UTF-16 one
      {utf16le(json, false) + "x", utf16le(json, false) + "x"},  // odd length: taken as it is
      {utf16le("{}", false), "{}"},
      {utf16le("{", false), utf16le("{", false)},  // fewer than 4 bytes
      {"\xFF\xFE", ""},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB", "\xEF\xBB"},
      {utf16be(json, true), utf16be(json, true)},
      {"", ""},
  };
  // PrintToString escapes the zero and mark bytes, which would otherwise garble the failure
  // message.
  for (const Case& c : table) EXPECT_EQ(decodeTenantJson(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(DesktopTenantJson, ParseTable) {
  const std::string both = R"({"tenantHost":" ACME ","referrerId":")" + kRefUpper + R"("})";
  // host and ref are compared only when ok is true.
  struct Case {
    std::string raw;
    bool ok;
    std::string host;
    std::string ref;
  };
  // One valid field is enough: "a..b" beside a good id parses with an empty host, while a bad host
  // alone is rejected. Only one UTF-8 mark is stripped, so the doubled one leaves bytes that are
  // not JSON.
  const std::vector<Case> table = {
      {both, true, "acme", kRef},
      {"\xEF\xBB\xBF" + both + "\r\n", true, "acme", kRef},
      {utf16le(both, true), true, "acme", kRef},
      {utf16le(both, false), true, "acme", kRef},
      {utf16be(both, true), false, "", ""},  // big-endian is not recognised
      {utf16be(both, false), false, "", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + both, false, "", ""},
      {R"({"TENANTHOST":"acme","other":[1,2]})", true, "acme", ""},
      {R"({"tenantHost":"a..b","referrerId":")" + kRef + R"("})", true, "", kRef},
      {R"({"tenantHost":"bad host"})", false, "", ""},
      {R"({"referrerId":"short"})", false, "", ""},
      {R"({"tenantHost":5})", false, "", ""},
      {R"({"tenantHost":null})", false, "", ""},
      {R"({})", false, "", ""},
      {"null", false, "", ""},
      {R"(["acme"])", false, "", ""},
      {R"({"tenantHost":"acme")", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    auto f = parseTenantFile(c.raw);
    // A fatal check, so past this point the presence of f agrees with the table and rejected rows
    // simply skip the comparison.
    ASSERT_EQ(f.has_value(), c.ok);
    if (f) {
      EXPECT_EQ(f->TenantHost, c.host);
      EXPECT_EQ(f->ReferrerId, c.ref);
    }
  }
}

TEST_F(DesktopTenantFileTest, WriteIsCompactOrderedAndNormalised) {
  struct Case {
    TenantFile in;
    std::string bytes;
  };
  // The braces fill TenantHost first and ReferrerId second. An invalid field is dropped without an
  // error while the other is still written, so {"a..b", kRef} stores the id alone.
  const std::vector<Case> table = {
      {{" ACME.example ", kRefUpper}, R"({"tenantHost":"acme.example","referrerId":")" + kRef + "\"}\n"},
      {{"acme", ""}, "{\"tenantHost\":\"acme\"}\n"},
      {{"", kRef}, "{\"referrerId\":\"" + kRef + "\"}\n"},
      {{"a..b", kRef}, "{\"referrerId\":\"" + kRef + "\"}\n"},
      {{"acme", "not-a-referrer"}, "{\"tenantHost\":\"acme\"}\n"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.bytes);
    ASSERT_THAT(WriteTenantFile(install(), c.in), Succeeded());
    EXPECT_EQ(ktest::readFile(tenantPath()), c.bytes);
    EXPECT_FALSE(platform::Lstat(tenantPath() + ".tmp").has_value());
    auto back = ReadTenantFile(install());
    ASSERT_TRUE(back);
    // Encoding what was read back must give the same bytes, which shows that normalising an
    // already normalised file changes nothing.
    EXPECT_EQ(EncodeTenantFile(*back), c.bytes);
  }
  if (!platform::kWindowsPaths) {
    auto st = platform::Stat(tenantPath());
    ASSERT_TRUE(st);
    // The mask keeps the nine permission bits: the owner may write, everyone else may only read.
    EXPECT_EQ(st->mode & 0777, 0644u);
  }
}

TEST_F(DesktopTenantFileTest, WriteNothingDeletes) {
  ASSERT_THAT(WriteTenantFile(install(), {"acme", kRef}), Succeeded());
  ASSERT_TRUE(tenantExists());
  // Both fields are invalid, which counts the same as both empty, so the existing file is removed.
  ASSERT_THAT(WriteTenantFile(install(), {"a..b", "nope"}), Succeeded());
  EXPECT_FALSE(tenantExists());
  EXPECT_THAT(WriteTenantFile(install(), {"", ""}), Succeeded()) << "a missing file is success";
  EXPECT_FALSE(tenantExists());

  // Other removal errors are reported.
  ktest::writeFile(base::path::Join(tenantPath(), "inside"), "x");
  EXPECT_TRUE(WriteTenantFile(install(), {}));
}

TEST_F(DesktopTenantFileTest, WriteErrorsAreReturned) {
  const std::string missing = tmp_ / "no-such-dir";
  er::Error e = WriteTenantFile(missing, {"acme", ""});
  ASSERT_TRUE(e);
  // The error must keep the underlying system error, not just a text.
  EXPECT_NE(e.Sys(), nullptr) << e.Text();
  EXPECT_FALSE(platform::Lstat(missing).has_value());
}

TEST_F(DesktopTenantFileTest, ReadFromDisk) {
  EXPECT_FALSE(ReadTenantFile(install())) << "missing";
  ktest::writeFile(tenantPath(), utf16le(R"({"tenantHost":"Acme"})", true));
  auto f = ReadTenantFile(install());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TenantHost, "acme");
  // The file has to go first, because a directory cannot be made at a path already in use.
  ASSERT_TRUE(platform::Remove(tenantPath()));
  ASSERT_TRUE(platform::Mkdir(tenantPath()));
  EXPECT_FALSE(ReadTenantFile(install())) << "a directory is unreadable";
}

// ---- absorbing the setup name ----

TEST_F(DesktopTenantFileTest, AbsorbFromTheProgramsDirectory) {
  // This path is only text; the setup directory is never created. The host stands before the
  // underscore and the id after it, and the trailing " (1)", as added to a repeated download, is
  // ignored.
  const std::string exe = base::path::Join(tmp_.path(), "korvex-setup-ACME_" + kRefUpper + " (1)", "update.exe");
  absorbSetupFilenameFromPath(install(), exe);
  EXPECT_EQ(ktest::readFile(tenantPath()), R"({"tenantHost":"acme","referrerId":")" + kRef + "\"}\n");
}

TEST_F(DesktopTenantFileTest, AbsorbInnermostFirstWithinEightLevels) {
  // <tmp>/korvex-setup-outer/korvex-setup-inner.v2/bin/update.exe: the inner one wins, and
  // the last dot of a directory name starts an extension too.
  absorbSetupFilenameFromPath(
      install(), base::path::Join(tmp_.path(), "korvex-setup-outer", "korvex-setup-inner.v2", "bin", "update.exe"));
  auto f = ReadTenantFile(install());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TenantHost, "inner");

  // The setup directory seven levels above the program's directory is the last one seen.
  for (int depth : {7, 8}) {
    SCOPED_TRACE(depth);
    // Absorbing never replaces a file, so the one left by "inner" or by the previous depth would
    // make the check below meaningless.
    ASSERT_TRUE(platform::RemoveAll(tenantPath()));
    std::string dir = base::path::Join(tmp_.path(), "korvex-setup-deep");
    // With depth 7 the walk meets d6 down to d0, seven directories, and the setup directory is the
    // eighth and last examined. With depth 8 it would be the ninth and is not reached.
    for (int i = 0; i < depth; ++i) dir = base::path::Join(dir, "d" + std::to_string(i));
    absorbSetupFilenameFromPath(install(), base::path::Join(dir, "update.exe"));
    EXPECT_EQ(tenantExists(), depth == 7);
  }
}

TEST_F(DesktopTenantFileTest, AbsorbIgnoresTheProgramNameAndStopsAtTheRoot) {
  // Here the setup name belongs to the program and not to a directory, so it must not count.
  absorbSetupFilenameFromPath(install(), base::path::Join(tmp_.path(), "plain", "korvex-setup-acme.exe"));
  EXPECT_FALSE(tenantExists());
  // A program at the volume root: the walk ends there.
  const std::string root = base::path::VolumeName(tmp_.path()) + platform::kPathSeparator;
  absorbSetupFilenameFromPath(install(), root + "update.exe");
  absorbSetupFilenameFromPath(install(), root + "korvex-setup-acme" + platform::kPathSeparator + "update.exe");
  EXPECT_EQ(ktest::readFile(tenantPath()), "{\"tenantHost\":\"acme\"}\n");
}

TEST_F(DesktopTenantFileTest, AbsorbNeverReplacesAnExistingFile) {
  const std::string exe = base::path::Join(tmp_.path(), "korvex-setup-new_" + kRef, "update.exe");
  // Three of the four contents are rejected by the parser, yet they block absorbing just like the
  // valid one: what matters is that a file is there, not whether it can be used.
  for (const std::string& existing : {std::string(R"({"tenantHost":"a..b"})"), utf16be(R"({"tenantHost":"old"})", true),
                                      std::string("garbage"), std::string(R"({"tenantHost":"old"})")}) {
    SCOPED_TRACE(existing);
    ktest::writeFile(tenantPath(), existing);
    absorbSetupFilenameFromPath(install(), exe);
    AbsorbSetupFilename(install());
    EXPECT_EQ(ktest::readFile(tenantPath()), existing);
  }
}

TEST_F(DesktopTenantFileTest, AbsorbWithNothingToRecord) {
  // A blank install directory must be tolerated; this call only has to return.
  AbsorbSetupFilename("  ");
  // The test program's own directories carry no setup name.
  AbsorbSetupFilename(install());
  EXPECT_FALSE(tenantExists());
}

TEST_F(DesktopTenantFileTest, AbsorbIntoAnUnwritableDirectoryLeavesNoFile) {
  const std::string missing = tmp_ / "gone";
  // The setup name is valid, so the missing directory alone prevents the write, and absorbing must
  // not create it.
  absorbSetupFilenameFromPath(missing, base::path::Join(tmp_.path(), "korvex-setup-acme", "update.exe"));
  EXPECT_FALSE(platform::Lstat(missing).has_value());
}

// A tenant file that cannot be written is left for the next run, and the log says why.
TEST_F(DesktopTenantFileTest, AbsorbThatCannotWriteLogsWhy) {
  ktest::writeFile(tenantPath() + ".tmp/keep", "x");  // a directory in the temporary file's place
  ::testing::internal::CaptureStdout();
  absorbSetupFilenameFromPath(install(), base::path::Join(tmp_.path(), "korvex-setup-acme", "update.exe"));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(tenantExists());
  // Only the start of the message is compared, as the system's own error text follows and differs
  // between platforms.
  EXPECT_NE(log.find("tenant file not written: open " + tenantPath() + ".tmp: "), std::string::npos) << log;
}

TEST_F(DesktopTenantFileTest, NonAsciiAndLongInstallPaths) {
  // The path grows in 40-letter components to at least 300 bytes. That passes the classic Windows
  // limit of 260 characters for a whole path while each single name stays well within bounds.
  std::string deep = tmp_ / "\xe5\xae\x89\xe8\xa3\x85";  // 安装
  while (deep.size() < 300) deep = base::path::Join(deep, std::string(40, 'l'));
  ASSERT_TRUE(platform::MkdirAll(deep));
  absorbSetupFilenameFromPath(deep, base::path::Join(tmp_.path(), "korvex-setup-acme", "update.exe"));
  auto f = ReadTenantFile(deep);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->TenantHost, "acme");
  // An empty TenantFile asks for deletion, so removal is tried on the long path too.
  EXPECT_THAT(WriteTenantFile(deep, {}), Succeeded());
  EXPECT_FALSE(ReadTenantFile(deep));
}

}  // namespace
}  // namespace desktop
