#include "desktop/apply/apply.h"
#include "desktop/apply/apply_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/install/launch.h"
#include "desktop/install/launch_internal.h"
#include "desktop/install/layout.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/install/version_record_internal.h"
#include "desktop_install_fixture.h"
#include "error_matchers.h"
#include "platform/fs.h"
#include "support/zip_writer.h"
#include "test_util.h"

namespace {

using ktest::FailsWith;
using ktest::Succeeded;
using ktest::ZipItem;

class ApplyTest : public ktest::InstallTest {
 protected:
  er::Error ApplyAll(std::vector<desktop::Component> components) {
    desktop::Release r;
    r.Latest = "9.9.9";
    r.ManifestVersion = 1;
    r.Components = std::move(components);
    return desktop::ApplyRelease(ctx_, Install(), r, progress_);
  }
  desktop::Component App(const std::string& version, const std::vector<ZipItem>& entries) {
    return Serve("app", "ignored", version, entries);
  }
  static std::vector<ZipItem> AppFiles(const std::string& tag) {
    return {{.name = "korvex.exe", .data = "korvex " + tag}, {.name = "res/data.bin", .data = tag}};
  }
  desktop::Component Runtime(const std::string& id, const std::string& version, const std::vector<ZipItem>& entries) {
    return Serve("runtime", id, version, entries);
  }
  desktop::Component Shell(const std::string& version) {
    return Serve("shell", "s", version,
                 {{.name = "launcher.exe", .data = "L" + version}, {.name = "update.exe", .data = "U" + version}});
  }
  static desktop::Component Plain(const std::string& kind, bool required) {
    desktop::Component c;
    c.Kind = kind;
    c.Id = "p";
    c.Version = "1";
    c.Url = "http://127.0.0.1:1/never";
    c.Required = required;
    return c;
  }
  std::string CurrentApp() const { return desktop::ReadState(Install()).CurrentApp; }

  // The installers on their own, in an install directory that exists (ApplyRelease
  // creates it before it calls them).
  er::Error InstallApp(const desktop::Component& c) {
    EXPECT_TRUE(platform::MkdirAll(Install()).has_value());
    return desktop::applyAppComponent(ctx_, Install(), c, progress_);
  }
  er::Error InstallRuntime(const desktop::Component& c) {
    EXPECT_TRUE(platform::MkdirAll(Install()).has_value());
    return desktop::applyRuntimeComponent(ctx_, Install(), c, progress_);
  }
};

// ---- ApplyRelease: refusals before anything is touched ----

TEST_F(ApplyTest, RefusedReleasesTouchNothing) {
  const auto app = Unserved("app", "", "1.0.0");
  auto badVersion = [&](const char* kind, const char* id, const char* version) {
    auto c = Unserved(kind, id, version);
    return std::vector<desktop::Component>{app, c};
  };
  struct Case {
    const char* label;
    std::vector<desktop::Component> components;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"required plug-in", {app, Plain("plugin", true)}, "update.componentUnsupported"},
      {"required unknown kind", {Plain("extra", true), app}, "update.componentUnsupported"},
      {"no app", {Unserved("shell", "s", "1"), Unserved("runtime", "r", "1")}, "update.responseInvalid"},
      {"app version ..", {Unserved("app", "", " .. ")}, "update.responseInvalid"},
      {"app version blank", {Unserved("app", "", " ")}, "update.responseInvalid"},
      {"runtime version with a backslash", badVersion("runtime", "r", "1\\..\\..\\x"), "update.responseInvalid"},
      {"runtime id with a slash", badVersion("runtime", "a/b", "1"), "update.responseInvalid"},
      {"shell version with a colon", badVersion("shell", "s", "C:1"), "update.responseInvalid"},
      {"shell id .", badVersion("shell", ".", "1"), "update.responseInvalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(ApplyAll(c.components), FailsWith(c.code));
    EXPECT_FALSE(platform::Stat(Install()).has_value()) << "the install directory is not even created";
  }
  desktop::Release r;
  r.Components = {app};
  EXPECT_THAT(desktop::ApplyRelease(ctx_, " \t ", r, progress_), FailsWith("update.installDirMissing"));
  EXPECT_TRUE(calls_.empty());
}

// ---- ApplyRelease: paths without a download ----

TEST_F(ApplyTest, PresentAppVersionIsSwitchedToWithoutDownloading) {
  Write("app/korvex/1.0.0/korvex.exe", "old");
  Write("app/korvex/2.0.0/korvex.exe", "new");
  Record("app/korvex/1.0.0");
  ASSERT_THAT(desktop::CommitApp(Install(), "app/korvex/2.0.0"), Succeeded());
  ASSERT_THAT(desktop::CommitShell(Install(), "s", "1"), Succeeded());
  ASSERT_THAT(ApplyAll({Unserved("App", "", " 1.0.0 ")}), Succeeded());
  EXPECT_EQ(CurrentApp(), "app/korvex/1.0.0");
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/s/1") << "kept";
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(Exists("app/korvex/2.0.0/korvex.exe")) << "old versions are never removed";
}

TEST_F(ApplyTest, SwitchingFailsWithTheStateWritersError) {
  Write("app/korvex/1.0.0/korvex.exe", "old");
  Record("app/korvex/1.0.0");
  BlockStateWrites();
  er::Error err = ApplyAll({Unserved("app", "", "1.0.0")});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Code().empty()) << err.Text();
  EXPECT_NE(err.Sys(), nullptr) << err.Text();
}

TEST_F(ApplyTest, InstalledRuntimeIsLeftAloneAndNotRecorded) {
  Write("app/korvex/1.0.0/korvex.exe", "app");
  Record("app/korvex/1.0.0");
  ASSERT_THAT(desktop::CommitApp(Install(), "app/korvex/1.0.0"), Succeeded());
  Write("runtime/ff/6.0/ffmpeg.exe", "ffmpeg");
  const std::string before = Read("state.json");
  ASSERT_THAT(ApplyAll({Unserved("runtime", " ff ", " 6.0 "), Unserved("app", "", "1.0.0")}), Succeeded());
  EXPECT_EQ(Read("state.json"), before);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ApplyTest, OptionalPluginsAndUnknownKindsAreSkipped) {
  Write("app/korvex/1.0.0/korvex.exe", "app");
  Record("app/korvex/1.0.0");
  ASSERT_THAT(ApplyAll({Plain("plugin", false), Plain("extra", false), Unserved("app", "", "1.0.0")}), Succeeded());
  EXPECT_EQ(CurrentApp(), "app/korvex/1.0.0");
}

TEST(ApplyComponentTest, DispatchesUnknownKindsByRequired) {
  ktest::TempDir dir("dispatch");
  desktop::Component c;
  c.Kind = " Extra ";
  EXPECT_THAT(desktop::applyComponent(base::Background(), dir.path(), c, {}), Succeeded());
  c.Required = true;
  EXPECT_THAT(desktop::applyComponent(base::Background(), dir.path(), c, {}), FailsWith("update.componentUnsupported"));
  c.Kind = "plugin";
  EXPECT_THAT(desktop::applyComponent(base::Background(), dir.path(), c, {}), FailsWith("update.componentUnsupported"));
  EXPECT_TRUE(platform::ListDir(dir.path())->empty());
}

// ---- ApplyRelease with downloads ----

TEST_F(ApplyTest, FirstInstallOfShellAppAndRuntime) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  Write("update.exe", "running updater");
  // Listed out of order: the shell still comes first.
  const auto runtime = Runtime("ff", "6.0", {{.name = "ffmpeg.exe", .data = "ffmpeg 6"}});
  const auto app = App("1.2.3", AppFiles("1.2.3"));
  const auto shell = Shell("2.0");
  er::Error err = ApplyAll({runtime, app, Plain("plugin", false), shell});
  ASSERT_THAT(err, Succeeded());

  EXPECT_EQ(Read("app/korvex/1.2.3/korvex.exe"), "korvex 1.2.3");
  EXPECT_EQ(Read("app/korvex/1.2.3/res/data.bin"), "1.2.3");
  EXPECT_EQ(Read("runtime/ff/6.0/ffmpeg.exe"), "ffmpeg 6");
  EXPECT_EQ(Read("launcher.exe"), "L2.0");
  EXPECT_EQ(Read("update.exe.new"), "U2.0");
  EXPECT_EQ(Read("update.exe"), "running updater");
  const auto st = desktop::ReadState(Install());
  EXPECT_EQ(st.CurrentApp, "app/korvex/1.2.3");
  EXPECT_EQ(st.CurrentShell, "shell/s/2.0");
  EXPECT_TRUE(desktop::ResolveAppExe(Install()).has_value());

  // One bar for the release: its total is the three archives' sizes from the first call on, and it
  // only moves forward, to the end.
  const std::int64_t total = shell.Size + app.Size + runtime.Size;
  ASSERT_FALSE(calls_.empty());
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    EXPECT_EQ(calls_[i].second, total) << "call " << i;
    if (i > 0) {
      EXPECT_GE(calls_[i].first, calls_[i - 1].first) << "call " << i;
    }
  }
  EXPECT_EQ(calls_.back().first, total);
  EXPECT_TRUE(Warnings().empty());
  ExpectNoLeftovers();

  // Nothing left to do: a second run downloads nothing.
  calls_.clear();
  ASSERT_THAT(ApplyAll({Unserved("runtime", "ff", "6.0"), Unserved("app", "", "1.2.3"), Unserved("shell", "s", "2.0")}),
              Succeeded());
  EXPECT_TRUE(calls_.empty());
}

// Each component's archives fill its share of the release's bar, in order; an archive that starts
// over (a server that sends it whole again, a delta's fallback) holds the bar where it was; without
// a plan the archive's own figures pass.
TEST(ReleaseProgressTest, OneBarThatNeverGoesBack) {
  struct Call {
    std::size_t component;
    std::int64_t downloaded, total;
  };
  const struct {
    const char* name;
    std::vector<std::int64_t> shares;
    std::vector<Call> calls;
    std::vector<std::pair<std::int64_t, std::int64_t>> shown;
  } cases[] = {
      {"two archives",
       {100, 300},
       {{0, 50, 100}, {0, 100, 100}, {1, 150, 300}, {1, 300, 300}},
       {{50, 400}, {100, 400}, {250, 400}, {400, 400}}},
      {"an archive that starts over",
       {100, 300},
       {{0, 60, 100}, {0, 10, 100}, {0, 70, 100}},
       {{60, 400}, {60, 400}, {70, 400}}},
      {"a delta's fallback to a larger archive",
       {0, 40},
       {{1, 30, 40}, {1, 100, 1000}, {1, 1000, 1000}},
       {{30, 40}, {30, 40}, {40, 40}}},
      {"an archive of unknown length counts its bytes, up to its share",
       {100},
       {{0, 40, 0}, {0, 150, -1}},
       {{40, 100}, {100, 100}}},
      {"nothing planned", {0, 0}, {{1, 5, 10}, {1, 2, 10}}, {{5, 10}, {2, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::int64_t, std::int64_t>> shown;
    desktop::ReleaseProgress overall([&shown](std::int64_t d, std::int64_t t) { shown.emplace_back(d, t); }, c.shares);
    std::vector<desktop::ProgressFunc> parts;
    for (std::size_t i = 0; i < c.shares.size(); ++i) parts.push_back(overall.ForComponent(i));
    for (const Call& call : c.calls) parts[call.component](call.downloaded, call.total);
    EXPECT_EQ(shown, c.shown);
  }
  EXPECT_FALSE(desktop::ReleaseProgress({}, {1}).ForComponent(0)) << "no bar, no function";
}

TEST_F(ApplyTest, FailedLastDownloadKeepsTheEarlierComponents) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  Write("update.exe", "running updater");
  er::Error err = ApplyAll({Unserved("runtime", "ff", "6.0"), App("1.2.3", AppFiles("1.2.3")), Shell("2.0")});
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  const auto st = desktop::ReadState(Install());
  EXPECT_EQ(st.CurrentApp, "app/korvex/1.2.3");
  EXPECT_EQ(st.CurrentShell, "shell/s/2.0");
  EXPECT_EQ(Read("launcher.exe"), "L2.0");
  EXPECT_FALSE(Exists("runtime/ff/6.0"));
  ExpectNoLeftovers();
}

TEST_F(ApplyTest, FailedAppStopsBeforeTheRuntimeButAfterTheShell) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  Write("update.exe", "running updater");
  auto app = App("1.2.3", AppFiles("1.2.3"));
  app.Sha256 = std::string(64, 'a');
  const auto runtime = Runtime("ff", "6.0", {{.name = "ffmpeg.exe", .data = "ffmpeg 6"}});
  EXPECT_THAT(ApplyAll({app, runtime, Shell("2.0")}), FailsWith("update.checksumMismatch"));
  EXPECT_EQ(desktop::ReadState(Install()).CurrentShell, "shell/s/2.0");
  EXPECT_EQ(CurrentApp(), "");
  EXPECT_FALSE(Exists("app/korvex/1.2.3"));
  EXPECT_FALSE(Exists("runtime")) << "later components are not attempted";
  ExpectNoLeftovers();
}

// ---- the application installer ----

// A version directory that a power cut or another program left short is never pointed at again as
// it stands: it is installed again, and a version without the record of its files is as good as
// damaged.
TEST_F(ApplyTest, DamagedAppVersionIsInstalledAgain) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  const struct {
    const char* label;
    const char* damage;  // a file removed, or written short
    bool remove;
  } cases[] = {
      {"a file removed", "res/data.bin", true},
      {"a file truncated", "res/data.bin", false},
      {"the record missing", ".korvex-version.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(platform::RemoveAll(Install()).has_value());
    const auto app = App("1.2.0", AppFiles("1.2.0"));
    ASSERT_THAT(InstallApp(app), Succeeded());
    Write("app/korvex/1.3.0/korvex.exe", "newer");
    Record("app/korvex/1.3.0");
    ASSERT_THAT(desktop::CommitApp(Install(), "app/korvex/1.3.0"), Succeeded());
    if (c.remove) {
      ASSERT_TRUE(platform::Remove(P(std::string("app/korvex/1.2.0/") + c.damage)).has_value());
    } else {
      Write(std::string("app/korvex/1.2.0/") + c.damage, "1");
    }
    calls_.clear();
    const std::size_t before = Warnings().size();
    ASSERT_THAT(InstallApp(app), Succeeded());
    EXPECT_FALSE(calls_.empty()) << "downloaded again";
    EXPECT_EQ(Read("app/korvex/1.2.0/res/data.bin"), "1.2.0");
    EXPECT_FALSE(desktop::damagedVersionFile(P("app/korvex/1.2.0")));
    EXPECT_EQ(CurrentApp(), "app/korvex/1.2.0");
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), before + 1);
    EXPECT_EQ(warnings.back(),
              "desktop update app/korvex/1.2.0 is damaged (" + std::string(c.damage) + "); installing it again");
    ExpectNoLeftovers();
  }
}

TEST_F(ApplyTest, AComponentHoldingTheRecordsNameIsRefused) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  auto files = AppFiles("2.0.0");
  files.push_back({.name = ".korvex-version.json", .data = "{}"});
  EXPECT_THAT(InstallApp(App("2.0.0", files)), FailsWith("update.applyFailed"));
  EXPECT_FALSE(Exists("app/korvex/2.0.0"));
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find("the name of the updater's record of its files"), std::string::npos) << Warnings()[0];
  ExpectNoLeftovers();
}

TEST_F(ApplyTest, AppWithoutTheExecutableIsRemovedAgain) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  Write("app/korvex/1.0.0/korvex.exe", "old");
  ASSERT_THAT(desktop::CommitApp(Install(), "app/korvex/1.0.0"), Succeeded());
  EXPECT_THAT(InstallApp(App("2.0.0", {{.name = "readme.txt", .data = "no exe"}})), FailsWith("update.applyFailed"));
  EXPECT_FALSE(Exists("app/korvex/2.0.0"));
  EXPECT_EQ(CurrentApp(), "app/korvex/1.0.0");
  EXPECT_EQ(Warnings(), std::vector<std::string>{"desktop update app 2.0.0 holds no korvex.exe"});
  ExpectNoLeftovers();
}

TEST_F(ApplyTest, AppInOneTopLevelFolderIsRecordedButCannotBeLaunched) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  ASSERT_THAT(InstallApp(App("2.0.0", {{.name = "Korvex-2.0.0/korvex.exe", .data = "exe"}})), Succeeded());
  EXPECT_EQ(CurrentApp(), "app/korvex/2.0.0");
  EXPECT_TRUE(desktop::ResolveAppExeFromDir(P("app/korvex/2.0.0")).has_value());
  EXPECT_THAT(desktop::LaunchApp(Install()), FailsWith("update.applyFailed"));
}

// The code alone would not say why: the warning names the state file and the system's error.
TEST_F(ApplyTest, AppCommitFailureAfterDownloadKeepsTheVersionDirectory) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  const struct {
    const char* label;
    const char* blocker;  // a non-empty directory in the way
    const char* op;       // the failed operation the warning names
  } cases[] = {
      {"the temporary file cannot be written", "state.json.tmp", "open "},
      {"state.json cannot be replaced", "state.json", "rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(platform::RemoveAll(Install()).has_value());
    Write(std::string(c.blocker) + "/keep", "x");
    const std::size_t before = Warnings().size();
    EXPECT_THAT(InstallApp(App("2.0.0", AppFiles("2"))), FailsWith("update.applyFailed"));
    EXPECT_EQ(Read("app/korvex/2.0.0/korvex.exe"), "korvex 2");
    EXPECT_EQ(CurrentApp(), "");
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), before + 1);
    const std::string& w = warnings.back();
    EXPECT_TRUE(w.starts_with("desktop update app commit failed: " + std::string(c.op))) << w;
    EXPECT_NE(w.find(P(c.blocker)), std::string::npos) << w;
    if (std::string(c.blocker) == "state.json") {
      EXPECT_FALSE(Exists("state.json.tmp")) << "no temporary file left";
    }
  }
}

// ---- the runtime installer ----

TEST_F(ApplyTest, RuntimeBinaryIsBroughtToTheTop) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  struct Case {
    const char* label;
    std::vector<ZipItem> entries;
    std::vector<std::string> top;  // the version directory afterwards
    const char* binary;            // ffmpeg.exe's content
  };
  const std::vector<Case> cases = {
      {"at the top",
       {{.name = "ffmpeg.exe", .data = "top"}, {.name = "LICENSE", .data = "l"}},
       {"LICENSE", "ffmpeg.exe"},
       "top"},
      {"in bin",
       {{.name = "bin/ffmpeg.exe", .data = "nested"}, {.name = "bin/ffprobe.exe", .data = "p"}},
       {"bin", "ffmpeg.exe"},
       "nested"},
      {"in capitals", {{.name = "FFmpeg/BIN/FFMPEG.EXE", .data = "caps"}}, {"FFmpeg", "ffmpeg.exe"}, "caps"},
      {"first in byte order",
       {{.name = "b/ffmpeg.exe", .data = "b"}, {.name = "a/ffmpeg.exe", .data = "a"}},
       {"a", "b", "ffmpeg.exe"},
       "a"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string version = std::to_string(n++);
    ASSERT_THAT(InstallRuntime(Runtime("ff", version, c.entries)), Succeeded());
    EXPECT_EQ(ListVersion("runtime/ff/" + version), c.top);
    EXPECT_EQ(Read("runtime/ff/" + version + "/ffmpeg.exe"), c.binary);
    ExpectNoLeftovers();
  }
  EXPECT_EQ(Read("runtime/ff/1/bin/ffmpeg.exe"), "nested") << "the nested copy stays";
  EXPECT_FALSE(Exists("state.json")) << "runtimes are not recorded";
}

TEST_F(ApplyTest, RuntimeWithoutTheBinaryFails) {
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  Write("runtime/ff/5.0/ffmpeg.exe", "older");
  const auto c = Runtime("ff", "6.0",
                         {{.name = "bin/ffmpeg.dll", .data = "x"},
                          {.name = "ro.txt", .data = "r", .external_attrs = ktest::UnixAttrs(0100444)}});
  EXPECT_THAT(InstallRuntime(c), FailsWith("update.applyFailed"));
  EXPECT_EQ(List("runtime/ff"), std::vector<std::string>{"5.0"});
  EXPECT_EQ(Warnings(), std::vector<std::string>{"desktop update runtime archive lacks the programs of its kind"});
  ExpectNoLeftovers();
}

// (A blank URL, as for every kind: desktop_component_install_test.cpp.)
TEST_F(ApplyTest, RuntimeNeedsAnId) {
  auto c = Unserved("runtime", " ", "6.0");
  EXPECT_THAT(desktop::applyRuntimeComponent(ctx_, Install(), c, progress_), FailsWith("update.responseInvalid"));
  EXPECT_FALSE(platform::Stat(Install()).has_value());
}

// ---- normalizeRuntimeLayout ----

TEST(NormalizeRuntimeLayoutTest, CopiesTheFirstMatchUpOrReportsItMissing) {
  ktest::TempDir dir("normalize");
  const std::string root = dir / "root";
  ktest::writeFile(root + "/z/tool.exe", "z");
  ktest::writeFile(root + "/m/TOOL.exe", "m");
  ASSERT_THAT(desktop::normalizeRuntimeLayout(root, "tool.exe"), Succeeded());
  EXPECT_EQ(ktest::readFile(dir / "root/tool.exe"), "m");
  EXPECT_EQ(ktest::readFile(dir / "root/m/TOOL.exe"), "m");

  // Present at the top: nothing changes.
  ktest::writeFile(root + "/tool.exe", "top");
  ASSERT_THAT(desktop::normalizeRuntimeLayout(root, "tool.exe"), Succeeded());
  EXPECT_EQ(ktest::readFile(dir / "root/tool.exe"), "top");

  er::Error missing = desktop::normalizeRuntimeLayout(root, "other.exe");
  EXPECT_EQ(missing.Text(), "runtime binary missing");
  EXPECT_TRUE(missing.Code().empty());
}

}  // namespace
