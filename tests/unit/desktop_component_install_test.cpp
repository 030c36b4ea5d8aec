// The failures that the installers of the application, a runtime and the shell share, as
// one table over the three kinds: each installer on its own, in an install directory that
// holds an earlier version of every kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/apply/apply.h"
#include "desktop/apply/apply_internal.h"
#include "desktop/apply/shell_update_internal.h"
#include "desktop/delta/delta_internal.h"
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
  const char* from;              // the version installed before, which a delta starts from
  const char* base;              // its directory
  const char* warnedId;          // the component as the delta warning names it
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.kind; }

// A file the delta keeps unchanged, large enough and unlike itself enough that the package is far
// smaller than the full archive, as the install step wants it.
const std::string& Kept() {
  static const std::string kept = [] {
    std::string s(16 << 10, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return s;
  }();
  return kept;
}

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
  EXPECT_EQ(ListVersion(dir), k.top);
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
  // An unsigned release's Size bounds the download too; one the volume cannot hold is not begun.
  auto beyondSize = Component(ktest::BuildZip(k.archive));
  beyondSize.Size -= 1;
  auto noRoom = Component(ktest::BuildZip(k.archive));
  noRoom.Size = std::int64_t{1} << 60;
  const std::string notDownloaded = std::string("desktop update ") + k.kind + " not downloaded: the archive is " +
                                    std::to_string((std::int64_t{1} << 60) >> 20) + " MB, but its volume has ";
  const struct {
    const char* label;
    desktop::Component component;
    const char* code;
    std::string warning;  // the start of a warning it logs; "": not looked at
    std::string end{};    // and its end
  } cases[] = {
      {"blank URL", blank, "update.responseInvalid", ""},
      {"nothing at the URL", Unserved(k.kind, k.id, "2.0.0"), "update.downloadFailed", ""},
      {"wrong digest", wrongDigest, "update.checksumMismatch", ""},
      {"a body beyond the release's size", beyondSize, "update.downloadFailed",
       "desktop update download refused kind=" + std::string(k.kind) + " id=" + k.id + " version=2.0.0: ",
       "exceeds the release's size " + std::to_string(beyondSize.Size)},
      {"an archive larger than the volume's free space", noRoom, "update.downloadFailed", notDownloaded, " MB free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Tree was = Snapshot();
    const std::size_t before = Warnings().size();
    EXPECT_THAT(Run(c.component), FailsWith(c.code));
    EXPECT_EQ(changes(was, Snapshot()), "");
    if (c.warning.empty()) continue;
    const std::vector<std::string> warnings = Warnings();
    ASSERT_GT(warnings.size(), before);
    EXPECT_TRUE(warnings[before].starts_with(c.warning)) << warnings[before];
    EXPECT_TRUE(warnings[before].ends_with(c.end)) << warnings[before];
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

// ---- deltas against the installed version ----

using Json = base::json::Value;

// The release 2.0.0 of a kind as a full archive and as a delta package from the version installed:
// the kind's program patched against the installed one, the second file new, and a file the two
// versions share taken unchanged from the base.
class ComponentDeltaTest : public ComponentInstallTest {
 protected:
  void SetUp() override {
    ComponentInstallTest::SetUp();
    Write(Base("shared/kept.txt"), Kept());
  }

  std::string Base(const std::string& rel) const { return std::string(GetParam().base) + "/" + rel; }
  std::vector<ZipItem> Archive() const {
    std::vector<ZipItem> items = GetParam().archive;
    items.push_back({.name = "shared/kept.txt", .data = Kept()});
    return items;
  }
  // The tree a full install of Archive() leaves in the version directory.
  Tree Want() const {
    Tree t;
    for (const ZipItem& i : Archive()) {
      for (std::size_t slash = i.name.find('/'); slash != std::string::npos; slash = i.name.find('/', slash + 1)) {
        t[i.name.substr(0, slash) + "/"] = "";
      }
      t[i.name] = i.data;
    }
    return t;
  }

  // The package's listing and entries, which edit may change before they are zipped.
  using PackageEdit = std::function<void(Json& listing, std::vector<ZipItem>& entries)>;
  std::string Package(const std::string& archiveSha, const PackageEdit& edit = {}) const {
    const std::vector<ZipItem> archive = Archive();
    const std::string& program = archive[0].data;
    const std::string oldProgram = Read(Base(archive[0].name));
    auto file = [](const ZipItem& i, const char* op) {
      return Json{
          {"Path", i.name}, {"Size", i.data.size()}, {"Sha256", ktest::sha256Hex(i.data)}, {"Mode", 0644}, {"Op", op}};
    };
    Json patched = file(archive[0], "patched");
    patched["Base"] = archive[0].name;
    patched["BaseSize"] = oldProgram.size();
    patched["BaseSha256"] = ktest::sha256Hex(oldProgram);
    Json kept = file(archive[2], "unchanged");
    kept["Base"] = "shared/kept.txt";
    Json listing = {{"Format", "korvex-delta-1"}, {"From", GetParam().from},
                    {"Sha256", archiveSha},       {"Size", 1},
                    {"Dirs", Json::array()},      {"Files", Json::array({patched, file(archive[1], "new"), kept})}};
    // One record that takes every byte of the program from the extra stream.
    std::string control(24, '\0');
    for (int b = 0; b < 8; ++b) control[16 + b] = static_cast<char>((program.size() >> (8 * b)) & 0xff);
    std::vector<ZipItem> entries = {
        {.name = desktop::delta::PatchEntryName(0, "control"), .data = control},
        {.name = desktop::delta::PatchEntryName(0, "diff"), .data = ""},
        {.name = desktop::delta::PatchEntryName(0, "extra"), .data = program},
        {.name = desktop::delta::NewEntryName(1), .data = archive[1].data},
    };
    if (edit) edit(listing, entries);
    entries.insert(entries.begin(), ZipItem{.name = "delta.json", .data = listing.dump()});
    return ktest::BuildZip(entries);
  }

  // The component with its full archive served and a delta from the installed version.
  desktop::Component WithDelta(const PackageEdit& edit = {}) {
    const std::string full = ktest::BuildZip(Archive());
    desktop::Component c = Component(full);
    const desktop::Component package = Component(Package(ktest::sha256Hex(full), edit));
    c.Deltas = {{.From = GetParam().from, .Url = package.Url, .Sha256 = package.Sha256, .Size = package.Size}};
    return c;
  }

  // Back to the installed version alone, as SetUp left it.
  void Reinstate() {
    ASSERT_TRUE(platform::RemoveAll(P(GetParam().dir)).has_value());
    Write(Base("shared/kept.txt"), Kept());
    Write(Base(GetParam().archive[0].name), GetParam().kind == std::string("app")       ? "old app"
                                            : GetParam().kind == std::string("runtime") ? "old ffmpeg"
                                                                                        : "old launcher");
    ASSERT_THAT(desktop::CommitShell(Install(), "s", "1.0"), Succeeded());
    ASSERT_THAT(desktop::CommitApp(Install(), "app/korvex/1.0.0"), Succeeded());
  }
};

// Only the package is fetched (the full archive's address serves nothing), a delta from another
// version before it is passed over without a word, the result is what the full archive holds, and
// the progress counts the package's bytes.
TEST_P(ComponentDeltaTest, TheInstalledVersionAndThePackageMakeTheNewVersion) {
  const Kind& k = GetParam();
  desktop::Component c = WithDelta();
  const desktop::Delta used = c.Deltas[0];
  c.Url = Unserved(k.kind, k.id, "2.0.0").Url;
  c.Deltas.insert(c.Deltas.begin(), {.From = "0.9", .Url = c.Url, .Sha256 = std::string(64, '0'), .Size = 5});
  const Tree base = ktest::snapshot(P(k.base));
  ASSERT_THAT(Run(c), Succeeded());
  EXPECT_EQ(changes(Want(), VersionTree(k.dir)), "");
  EXPECT_EQ(changes(base, ktest::snapshot(P(k.base))), "") << "the base is only read";
  EXPECT_TRUE(Warnings().empty()) << Warnings()[0];
  if (*k.recorded != '\0') {
    EXPECT_EQ(Recorded(), k.recorded);
  }
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.back(), std::make_pair(used.Size, used.Size));
  ExpectNoLeftovers();
}

// Whatever goes wrong on the delta path, one warning says what, and the full archive is installed
// in the same call; a delta that starts elsewhere is no failure and says nothing.
TEST_P(ComponentDeltaTest, AnyDoubtFallsBackToTheFullArchive) {
  const Kind& k = GetParam();
  using Change = std::function<void(desktop::Component&)>;
  auto packageEdit = [this](PackageEdit edit) { return [this, edit](desktop::Component& c) { c = WithDelta(edit); }; };
  const struct {
    const char* label;
    Change change;
    const char* cause;  // in the warning; nullptr: no warning at all
  } cases[] = {
      {"a delta from another version", [](desktop::Component& c) { c.Deltas[0].From = "0.9"; }, nullptr},
      {"a delta from a name that is no directory", [](desktop::Component& c) { c.Deltas[0].From = ".."; }, nullptr},
      // Passed over before anything is fetched: its address serves nothing.
      {"a delta no smaller than the archive",
       [this](desktop::Component& c) {
         c.Deltas[0].Size = c.Size;
         c.Deltas[0].Url = Unserved(GetParam().kind, GetParam().id, "2.0.0").Url;
       },
       nullptr},
      {"no usable base: the file the patch starts from is gone",
       [this](desktop::Component&) { ASSERT_TRUE(platform::Remove(P(Base(GetParam().archive[0].name))).has_value()); },
       "base file"},
      {"a modified base file", [this](desktop::Component&) { Write(Base("shared/kept.txt"), "edited by hand"); },
       "was modified"},
      {"the package cannot be downloaded",
       [this](desktop::Component& c) { c.Deltas[0].Url = Unserved(GetParam().kind, GetParam().id, "2.0.0").Url; },
       "update.downloadFailed"},
      {"the package's digest differs", [](desktop::Component& c) { c.Deltas[0].Sha256 = std::string(64, 'e'); },
       "update.checksumMismatch"},
      {"a broken patch", packageEdit([](Json&, std::vector<ZipItem>& entries) { entries[0].data[16] += 1; }),
       "writes past the end"},
      {"a package for another archive",
       packageEdit([](Json& listing, std::vector<ZipItem>&) { listing["Sha256"] = std::string(64, 'c'); }),
       "stands for the archive"},
      // Room before bytes: for the package before its download, for its files before they are made.
      {"a package larger than the volume's free space",
       // The archive's size left unstated, or the package would be passed over as no smaller than it.
       [](desktop::Component& c) {
         c.Size = 0;
         c.Deltas[0].Size = std::int64_t{1} << 60;
       },
       "the delta package is 1099511627776 MB"},
      {"files larger than the volume's free space",
       packageEdit([](Json& listing, std::vector<ZipItem>&) { listing["Files"][2]["Size"] = std::uint64_t{1} << 60; }),
       "delta: the package makes files of 1099511627777 MB, but its volume has "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(Reinstate());
    desktop::Component component = WithDelta();
    ASSERT_NO_FATAL_FAILURE(c.change(component));
    const std::size_t before = Warnings().size();
    ASSERT_THAT(Run(component), Succeeded());
    EXPECT_EQ(changes(Want(), VersionTree(k.dir)), "");
    // The download speaks for itself when it fails; the delta path adds one warning of its own.
    std::vector<std::string> deltaWarnings;
    for (std::size_t i = before; i < Warnings().size(); ++i) {
      if (Warnings()[i].starts_with("desktop update delta ")) deltaWarnings.push_back(Warnings()[i]);
    }
    if (c.cause == nullptr) {
      EXPECT_EQ(Warnings().size(), before);
    } else {
      ASSERT_EQ(deltaWarnings.size(), 1u);
      const std::string& w = deltaWarnings[0];
      const std::string start = std::string("desktop update delta ") + k.warnedId + " " + k.from + "→2.0.0 failed: ";
      EXPECT_TRUE(w.starts_with(start)) << w;
      EXPECT_TRUE(w.ends_with("; downloading the full archive")) << w;
      EXPECT_NE(w.find(c.cause), std::string::npos) << w;
    }
    ExpectNoLeftovers();
  }
}

// A run cancelled on the delta path (the user closed the progress window) ends there: no full
// archive is fetched and no warning promises one.
TEST_P(ComponentDeltaTest, ACancelledRunDoesNotFallBack) {
  const Kind& k = GetParam();
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  const Tree was = Snapshot();
  EXPECT_THAT(k.install(cancelled, Install(), WithDelta(), progress_), FailsWith("update.downloadFailed"));
  for (const std::string& w : Warnings()) EXPECT_FALSE(w.starts_with("desktop update delta ")) << w;
  EXPECT_EQ(changes(was, Snapshot()), "");
}

const Kind kKinds[] = {
    {"app",
     "",
     "app/korvex/2.0.0",
     desktop::applyAppComponent,
     {{.name = "korvex.exe", .data = "korvex 2"}, {.name = "res/data.bin", .data = "2"}},
     {"korvex.exe", "res"},
     "app/korvex/2.0.0",
     "1.0.0",
     "app/korvex/1.0.0",
     "app"},
    {"runtime",
     "ff",
     "runtime/ff/2.0.0",
     desktop::applyRuntimeComponent,
     {{.name = "ffmpeg.exe", .data = "ffmpeg 2"}, {.name = "LICENSE", .data = "l"}},
     {"LICENSE", "ffmpeg.exe"},
     "",
     "1.0.0",
     "runtime/ff/1.0.0",
     "ff"},
    {"shell",
     "s",
     "shell/s/2.0.0",
     desktop::applyShellComponent,
     {{.name = "launcher.exe", .data = "launcher 2"}, {.name = "update.exe", .data = "updater 2"}},
     {"launcher.exe", "update.exe"},
     "shell/s/2.0.0",
     "1.0",
     "shell/s/1.0",
     "s"},
};

INSTANTIATE_TEST_SUITE_P(EachKind, ComponentInstallTest, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.kind); });
INSTANTIATE_TEST_SUITE_P(EachKind, ComponentDeltaTest, ::testing::ValuesIn(kKinds),
                         [](const auto& p) { return std::string(p.param.kind); });

}  // namespace
