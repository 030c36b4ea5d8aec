/*
 * Runs the removal of old versions against a real directory tree and checks what stays on disk and
 * what is logged. Each test builds version directories, usually records the current and previous
 * pointers in the state file, runs the removal and then reads back the directory names and log
 * messages. The recording logger travels in the context, so it has to be in place before the first
 * run. Held files are simulated, which lets the in-use cases run without a second program.
 */
#include "desktop/install/old_versions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/path.h"
#include "desktop/install/state_internal.h"
#include "desktop_install_fixture.h"
#include "error_matchers.h"
#include "log/context_log.h"
#include "log_recorder.h"
#include "platform/fs.h"
#include "support/held_faults.h"
#include "test_util.h"

namespace {

using ktest::Succeeded;

class OldVersionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, holder] = klog::EnsureMessage(base::Background());
    // The logger goes into the holder that ctx carries, so whatever RemoveOldVersions logs through
    // ctx_ ends up in rec_.
    holder->WithLogger(rec_);
    ctx_ = ctx;
  }

  std::string P(const std::string& rel) const { return base::path::Join({dir_.path(), rel}); }
  // A whole version directory: its program and a file below it.
  void Version(const std::string& rel) const {
    // The content is the version's own pointer, so a test can tell from the file which version it
    // is reading.
    ktest::writeFile(P(rel + "/korvex.exe"), rel);
    ktest::writeFile(P(rel + "/assets/data.bin"), rel);
  }
  void Record(const std::string& app, const std::string& prevApp, const std::string& shell = "",
              const std::string& prevShell = "") const {
    desktop::InstalledState st;
    st.CurrentApp = app;
    st.PreviousApp = prevApp;
    st.CurrentShell = shell;
    st.PreviousShell = prevShell;
    // A failed ASSERT here leaves Record but not the calling test, which would go on without the
    // state it asked for.
    ASSERT_THAT(desktop::WriteState(dir_.path(), st), Succeeded());
  }
  std::vector<std::string> List(const std::string& rel) const {
    std::vector<std::string> names;
    // A listing that fails gives an empty result, so a missing directory and an empty one look the
    // same to the tests.
    if (auto l = platform::ListDir(P(rel))) {
      for (const auto& e : *l) names.push_back(e.name);
    }
    return names;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : rec_->lines()) out.push_back(l.message);
    return out;
  }
  void Run() const { desktop::RemoveOldVersions(ctx_, dir_.path()); }

  ktest::TempDir dir_{"old-versions"};
  std::shared_ptr<ktest::RecordingLogger> rec_ = std::make_shared<ktest::RecordingLogger>();
  base::ContextPtr ctx_;
};

using Names = std::vector<std::string>;

TEST_F(OldVersionsTest, KeepsCurrentAndPreviousOfEachKindAndRemovesTheRest) {
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "2.0.0"}) Version(std::string("app/korvex/") + v);
  for (const char* v : {"1", "2", "3"}) Version(std::string("shell/s/") + v);
  Version("shell/other/9");
  Version("runtime/ffmpeg/1");
  Version("runtime/ffmpeg/2");
  Version("app/korvex/3.0.0.partial");  // staging is the install step's to clear
  // The previous app version is higher than the current one, as after a step back: what is kept
  // follows from the pointers, not from the highest number.
  Record("app/korvex/1.2.0", "app/korvex/2.0.0", "shell/s/3", "shell/s/2");
  const ktest::Tree current = ktest::snapshot(P("app/korvex/1.2.0"));

  Run();
  EXPECT_EQ(List("app/korvex"), (Names{"1.2.0", "2.0.0", "3.0.0.partial"}));
  EXPECT_EQ(List("shell/s"), (Names{"2", "3"}));
  // 9 is the sole version under shell/other, yet it goes, because neither shell pointer names it.
  EXPECT_EQ(List("shell/other"), Names{});
  EXPECT_EQ(List("runtime/ffmpeg"), (Names{"1", "2"})) << "runtimes are left alone";
  EXPECT_EQ(ktest::snapshot(P("app/korvex/1.2.0")), current);
  // The order is part of the check: app before shell, then by name, so shell/other/9 comes before
  // shell/s/1. Kept versions leave no line.
  EXPECT_EQ(Lines(), (Names{"desktop update removed app/korvex/1.0.0", "desktop update removed app/korvex/1.1.0",
                            "desktop update removed shell/other/9", "desktop update removed shell/s/1"}));

  Run();  // nothing left to remove
  EXPECT_EQ(Lines().size(), 4U);
}

TEST_F(OldVersionsTest, AKindWithoutACurrentPointerIsLeftAlone) {
  for (const char* v : {"1", "2", "3"}) Version(std::string("app/korvex/") + v);
  Version("shell/s/1");
  Run();  // no state file at all: nothing says which version is in use
  EXPECT_EQ(List("app/korvex"), (Names{"1", "2", "3"}));
  // Only the app kind gets a current pointer. With no previous one, 1 and 2 both go, while
  // shell/s/1 stays because its kind still has none.
  Record("app/korvex/3", "");
  Run();
  EXPECT_EQ(List("app/korvex"), Names{"3"});
  EXPECT_EQ(List("shell/s"), Names{"1"});
}

TEST_F(OldVersionsTest, ADirectoryInUseIsKeptWithoutWaitingAndRemovedByALaterRun) {
  for (const char* v : {"1", "2", "3"}) Version(std::string("app/korvex/") + v);
  Record("app/korvex/3", "app/korvex/2");
  {
    // Windows refuses to rename a directory in which another program holds a file.
    ktest::ScopedHold hold("1", -1);
    Run();
    EXPECT_EQ(ktest::RefusedAttempts(), 1) << "one try, no wait";
  }
  // The refused rename leaves 1 under its own name, with no .trash entry beside it.
  EXPECT_EQ(List("app/korvex"), (Names{"1", "2", "3"}));
  EXPECT_EQ(ktest::readFile(P("app/korvex/1/korvex.exe")), "app/korvex/1") << "kept whole";
  EXPECT_EQ(Lines(), Names{"desktop update kept app/korvex/1: a file in it is in use"});

  // The hold ended with the block above, so the same removal now succeeds.
  Run();
  EXPECT_EQ(List("app/korvex"), (Names{"2", "3"}));
  EXPECT_EQ(Lines().back(), "desktop update removed app/korvex/1");
}

TEST_F(OldVersionsTest, ATrashLeftoverIsRemovedByTheNextRunAndNeverTakesAVersionsName) {
  // What a power cut or a held file in the middle of a removal leaves: the version set aside
  // under a name no pointer holds, so nothing starts it.
  Version("app/korvex/1.trash");
  // This occupies the name 2.trash, so version 2 can't be set aside under it and needs another.
  Version("app/korvex/2.trash/inner");
  for (const char* v : {"2", "3", "4"}) Version(std::string("app/korvex/") + v);
  Record("app/korvex/3", "app/korvex/4");
  {
    ktest::ScopedHold hold("2.trash", -1);
    Run();
  }
  // 2 is set aside beside its held leftover under the next free name, and removed.
  EXPECT_EQ(List("app/korvex"), (Names{"2.trash", "3", "4"}));
  // The line for version 2 gives its own name, not the temporary one it was moved to. The held
  // leftover is reported as kept, and it doesn't stop the removal of the others.
  EXPECT_EQ(Lines(), (Names{"desktop update removed app/korvex/1.trash", "desktop update removed app/korvex/2",
                            "desktop update kept app/korvex/2.trash: a file in it is in use"}));
  Run();
  EXPECT_EQ(List("app/korvex"), (Names{"3", "4"}));
  EXPECT_EQ(Lines().back(), "desktop update removed app/korvex/2.trash");
}

}  // namespace
