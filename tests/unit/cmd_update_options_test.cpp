#include <gtest/gtest.h>

#include <cerrno>

#include "cmd/update/options.h"
#include "cmd/update/update.h"
#include "desktop/transfer/failure.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace {

using update::ParseOptions;
using Outcome = update::ParseResult::Outcome;

TEST(UpdateOptionsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    bool bootstrap, apply, relaunch;
    std::int64_t waitPid;
    std::string installDir;
  } cases[] = {
      {{}, false, false, false, 0, ""},
      {{"-bootstrap"}, true, false, false, 0, ""},
      {{"--apply", "-relaunch=true"}, false, true, true, 0, ""},
      {{"-bootstrap", "-bootstrap=false"}, false, false, false, 0, ""},  // the last one counts
      {{"-apply=T", "-relaunch=0"}, false, true, false, 0, ""},
      {{"--wait-pid", "42"}, false, false, false, 42, ""},
      {{"-wait-pid=-7"}, false, false, false, -7, ""},
      {{"-wait-pid=+0x1F"}, false, false, false, 31, ""},
      {{"-wait-pid=0o17"}, false, false, false, 15, ""},
      {{"-wait-pid=017"}, false, false, false, 15, ""},
      {{"-wait-pid=0b101"}, false, false, false, 5, ""},
      {{"-wait-pid=1_000"}, false, false, false, 1000, ""},
      {{"-wait-pid=9223372036854775807"}, false, false, false, INT64_MAX, ""},
      {{"-wait-pid=-9223372036854775808"}, false, false, false, INT64_MIN, ""},
      {{"--install-dir", "C:\\Program Files\\Korvex"}, false, false, false, 0, "C:\\Program Files\\Korvex"},
      {{"-install-dir=a=b"}, false, false, false, 0, "a=b"},
      {{"-install-dir", "-apply"}, false, false, false, 0, "-apply"},  // a value may start with a dash
      {{"-install-dir="}, false, false, false, 0, ""},
      {{"-apply", "stray", "-bootstrap"}, false, true, false, 0, ""},  // options stop at a non-option
      {{"-apply", "--", "-bootstrap"}, false, true, false, 0, ""},
      {{"-apply", "-", "-bootstrap"}, false, true, false, 0, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    const auto r = ParseOptions(c.args);
    ASSERT_EQ(r.outcome, Outcome::Run) << label << r.error;
    EXPECT_EQ(r.options.bootstrap, c.bootstrap) << label;
    EXPECT_EQ(r.options.apply, c.apply) << label;
    EXPECT_EQ(r.options.relaunch, c.relaunch) << label;
    EXPECT_EQ(r.options.waitPid, c.waitPid) << label;
    EXPECT_EQ(r.options.installDir, c.installDir) << label;
  }
}

TEST(UpdateOptionsTest, Errors) {
  const std::vector<std::vector<std::string>> bad = {
      {"-nope"},         {"-apply=yes"},   {"-wait-pid"},      {"-wait-pid=abc"}, {"-wait-pid=08"},
      {"-wait-pid=1.5"}, {"-wait-pid=_1"}, {"-wait-pid=1__0"}, {"-wait-pid=0x"},  {"-wait-pid=9223372036854775808"},
      {"---apply"},      {"-=x"},          {"--install-dir"},
  };
  for (const auto& args : bad) {
    const auto r = ParseOptions(args);
    EXPECT_EQ(r.outcome, Outcome::Error) << args[0];
    EXPECT_FALSE(r.error.empty()) << args[0];
  }
  EXPECT_EQ(ParseOptions({"-nope"}).error, "flag provided but not defined: -nope");
  EXPECT_EQ(ParseOptions({"-wait-pid=99999999999999999999"}).error,
            "invalid value \"99999999999999999999\" for flag -wait-pid: value out of range");
}

TEST(UpdateOptionsTest, HelpAndUsage) {
  EXPECT_EQ(ParseOptions({"-h"}).outcome, Outcome::Help);
  EXPECT_EQ(ParseOptions({"--help"}).outcome, Outcome::Help);
  const std::string usage = update::Usage();
  for (const char* text :
       {"first install: fetch latest even without current", "switch to the channel latest",
        "wait for pid then launch app without downloading", "wait for this pid before replacing files",
        "program install directory", "-wait-pid int", "-install-dir string"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

TEST(UpdateFatalTest, BoxTextVariants) {
  EXPECT_EQ(update::fatalBoxText("C:\\K", "C:\\K\\log\\update.log", "check update failed"),
            "check update failed\n\n日志: C:\\K\\log\\update.log");
  EXPECT_EQ(update::fatalBoxText("C:\\K", "", "check update failed"),
            "check update failed\n\n请查看安装目录下的 log/update.log");
  EXPECT_EQ(update::fatalBoxText("", "", "cannot resolve install dir"), "cannot resolve install dir");
  // The cause, one line above the log file.
  EXPECT_EQ(update::fatalBoxText("C:\\K", "C:\\T\\Korvex\\log\\update.log", "apply update failed",
                                 "下载的文件已损坏，请重试。"),
            "apply update failed\n下载的文件已损坏，请重试。\n\n日志: C:\\T\\Korvex\\log\\update.log");
}

TEST(UpdateFatalTest, CauseLines) {
  using desktop::FailureCause;
  constexpr std::int64_t kMB = 1 << 20;
  const struct {
    desktop::Failure failure;
    const char* line;
    const char* text;
  } cases[] = {
      {{FailureCause::Other}, "", ""},
      {{FailureCause::NoConnection}, "无法连接到更新服务器，请检查网络后重试。", "no connection to the server"},
      {{FailureCause::ServerBusy}, "更新服务器繁忙，请稍后重试。", "the server is busy"},
      // Needed rounded up, free rounded down: neither understates the shortage.
      {{FailureCause::DiskFull, 300 * kMB + 1, 120 * kMB + kMB / 2},
       "磁盘空间不足：需要 301 MB，可用 120 MB。",
       "the disk is full: 301 MB needed, 120 MB free"},
      {{FailureCause::DiskFull, -1, 7 * kMB}, "磁盘空间不足：可用 7 MB。", "the disk is full"},
      {{FailureCause::DiskFull}, "磁盘空间不足，请释放空间后重试。", "the disk is full"},
      {{FailureCause::InstallDirUnwritable},
       "无法写入安装目录，请检查该目录的权限。",
       "the install directory cannot be written"},
      {{FailureCause::DownloadDamaged}, "下载的文件已损坏，请重试。", "the download was damaged"},
      {{FailureCause::SignatureRefused}, "更新包的签名未通过验证，已拒绝安装。", "the release's signature was refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::causeLine(c.failure), c.line);
    EXPECT_EQ(update::causeText(c.failure), c.text);
  }
  // The error itself, before anything the run noted.
  EXPECT_EQ(desktop::FailureOf(er::New("update.releaseStale")).cause, FailureCause::SignatureRefused);
  EXPECT_EQ(desktop::FailureOf(er::New("update.checksumMismatch")).cause, FailureCause::DownloadDamaged);
  EXPECT_EQ(desktop::FailureOf(er::New("update.downloadFailed")).cause, FailureCause::Other);
  // ERROR_DISK_FULL and ERROR_ACCESS_DENIED on Windows.
  const std::int64_t noSpace = platform::kWindowsPaths ? 112 : ENOSPC;
  const std::int64_t denied = platform::kWindowsPaths ? 5 : EACCES;
  const desktop::Failure full =
      desktop::FailureOf(er::Lift(platform::SysError{"write", "x", "", noSpace, "full"}), ".", 9);
  EXPECT_EQ(full.cause, FailureCause::DiskFull);
  EXPECT_EQ(full.neededBytes, 9);
  EXPECT_GE(full.freeBytes, 0) << "the free space of the directory given";
  EXPECT_EQ(desktop::FailureOf(er::Lift(platform::SysError{"open", "x", "", denied, "denied"})).cause,
            FailureCause::InstallDirUnwritable);
}

}  // namespace
