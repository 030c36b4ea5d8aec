// The failures that the installers of the application, a runtime and the shell share, as
// one table over the three kinds: each installer on its own, in an install directory that
// holds an earlier version of every kind.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "desktop/apply/apply.h"
#include "desktop/apply/apply_internal.h"
#include "desktop/apply/shell_update_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/release/release.h"
#include "desktop_install_fixture.h"
#include "error_matchers.h"
#include "platform/fs.h"
#include "support/zip_writer.h"
#include "test_util.h"

namespace {

using ktest::changes;
using ktest::FailsWith;
using ktest::Succeeded;
using ktest::Tree;
using ktest::ZipItem;

using Installer = er::Error (*)(const base::ContextPtr&, const std::string&, const desktop::Component&,
                                const desktop::ProgressFunc&);

struct Kind {
  const char* kind;
  const char* id;
  const char* dir;  // the directory of version 2.0.0
  Installer install;
  std::vector<ZipItem> archive;  // a complete archive; its first entry is the kind's program
  std::vector<std::string> top;  // the version directory once installed
  const char* recorded;          // what the state file records for it afterwards ("": nothing)
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.kind; }

class ComponentInstallTest : public ktest::InstallTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(RequireServer());
    // The earlier version of each kind.
    Write("launcher.exe", "old launcher");
    Write("update.exe", "running updater");
    Write("shell/s/1.0/launcher.exe", "old launcher");
    Write("shell/s/1.0/update.exe", "running updater");
    Write("app/korvex/1.0.0/korvex.exe", "old app");
    Write("runtime/ff/1.0.0/ffmpeg.exe", "old ffmpeg");
    ASSERT_THAT(desktop::CommitShell(Install(), "s", "1.0"), Succeeded());
    ASSERT_THAT(desktop::CommitApp(Install(), "app/korvex/1.0.0"), Succeeded());
  }

  er::Error Run(const desktop::Component& c) { return GetParam().install(ctx_, Install(), c, progress_); }
  desktop::Component Component(const std::string& bytes) {
    return ServeBytes(GetParam().kind, GetParam().id, "2.0.0", bytes);
  }
  std::string Recorded() const {
    const auto st = desktop::ReadState(Install());
    const std::string kind = GetParam().kind;
    return kind == "app" ? st.CurrentApp : kind == "shell" ? st.CurrentShell : "";
  }
};

// An archive that fails while it is unpacked: one warning that names the kind and the
// cause, the install directory exactly as before (nothing escaped, no staging directory,
// no archive, the earlier version still current).
TEST_P(ComponentInstallTest, ArchiveThatCannotBeUnpacked) {
  const Kind& k = GetParam();
  ZipItem readOnly = k.archive[0];
  readOnly.external_attrs = ktest::UnixAttrs(0100444);
  const struct {
    const char* label;
    std::string bytes;
    const char* cause;  // in the warning; the whole of its end when whole
    bool whole;
  } cases[] = {
      {"not a zip", "PK but not really a zip", "not a valid zip file", false},
      // A read-only file is already in the staging directory when the bad entry is met.
      {"zip slip after a read-only file", ktest::BuildZip({readOnly, {.name = "..\\..\\..\\escaped.txt", .data = "x"}}),
       "zip slip", true},
      {"zip slip one level up", ktest::BuildZip({k.archive[0], {.name = "../update.exe", .data = "U"}}), "zip slip",
       true},
      {"bad checksum", ktest::BuildZip({{.name = k.archive[0].name, .data = "P", .crc = 1}}), "checksum mismatch",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Tree was = Snapshot();
    const std::size_t before = Warnings().size();
    EXPECT_THAT(Run(Component(c.bytes)), FailsWith("update.applyFailed"));
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), before + 1);
    const std::string& w = warnings.back();
    const std::string start = "desktop update unzip " + std::string(k.kind) + " failed: ";
    if (c.whole) {
      EXPECT_EQ(w, start + c.cause);
    } else {
      EXPECT_TRUE(w.starts_with(start)) << w;
      EXPECT_NE(w.find(c.cause), std::string::npos) << w;
    }
    EXPECT_EQ(changes(was, Snapshot()), "");
  }
}

// A staging directory (with a read-only file) and a version directory without the
// kind's program, left by an earlier attempt, give way to the new version.
TEST_P(ComponentInstallTest, LeftoversOfAnEarlierAttemptAreReplaced) {
  const Kind& k = GetParam();
  const std::string dir = k.dir;
  Write(dir + ".partial/stale/ro.txt", "stale");
  ASSERT_TRUE(platform::SetReadOnly(P(dir + ".partial/stale/ro.txt"), true).has_value());
  Write(dir + "/junk.txt", "junk");
  EXPECT_THAT(Run(Component(ktest::BuildZip(k.archive))), Succeeded());
  EXPECT_EQ(List(dir), k.top);
  // The runtime has no pointer in the state file; app and shell record the new version.
  if (*k.recorded != '\0') {
    EXPECT_EQ(Recorded(), k.recorded);
  }
  ExpectNoLeftovers();
}

// A URL that is blank, names nothing, or serves other bytes than the digest says: the
// code of the failure, and the install directory exactly as before.
TEST_P(ComponentInstallTest, UrlAndDownloadFailuresKeepTheirCode) {
  const Kind& k = GetParam();
  auto blank = Unserved(k.kind, k.id, "2.0.0");
  blank.Url = " \t";
  auto wrongDigest = Component(ktest::BuildZip(k.archive));
  wrongDigest.Sha256 = std::string(64, '0');
  const struct {
    const char* label;
    desktop::Component component;
    const char* code;
  } cases[] = {
      {"blank URL", blank, "update.responseInvalid"},
      {"nothing at the URL", Unserved(k.kind, k.id, "2.0.0"), "update.downloadFailed"},
      {"wrong digest", wrongDigest, "update.checksumMismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Tree was = Snapshot();
    EXPECT_THAT(Run(c.component), FailsWith(c.code));
    EXPECT_EQ(changes(was, Snapshot()), "");
  }
}

// A blank URL is refused before anything is created, not even the install directory.
TEST_P(ComponentInstallTest, BlankUrlCreatesNothing) {
  const Kind& k = GetParam();
  auto c = Unserved(k.kind, k.id, "2.0.0");
  c.Url = "  ";
  const std::string fresh = dir_ / "fresh";
  EXPECT_THAT(k.install(ctx_, fresh, c, progress_), FailsWith("update.responseInvalid"));
  EXPECT_FALSE(platform::Stat(fresh).has_value());
}

const Kind kKinds[] = {
    {"app",
     "",
     "app/korvex/2.0.0",
     desktop::applyAppComponent,
     {{.name = "korvex.exe", .data = "korvex 2"}, {.name = "res/data.bin", .data = "2"}},
     {"korvex.exe", "res"},
     "app/korvex/2.0.0"},
    {"runtime",
     "ff",
     "runtime/ff/2.0.0",
     desktop::applyRuntimeComponent,
     {{.name = "ffmpeg.exe", .data = "ffmpeg 2"}, {.name = "LICENSE", .data = "l"}},
     {"LICENSE", "ffmpeg.exe"},
     ""},
    {"shell",
     "s",
     "shell/s/2.0.0",
     desktop::applyShellComponent,
     {{.name = "launcher.exe", .data = "launcher 2"}, {.name = "update.exe", .data = "updater 2"}},
     {"launcher.exe", "update.exe"},
     "shell/s/2.0.0"},
};

INSTANTIATE_TEST_SUITE_P(EachKind, ComponentInstallTest, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.kind); });

}  // namespace
