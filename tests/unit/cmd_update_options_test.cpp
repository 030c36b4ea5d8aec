#include <gtest/gtest.h>

#include "cmd/update/options.h"
#include "cmd/update/update.h"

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
}

}  // namespace
