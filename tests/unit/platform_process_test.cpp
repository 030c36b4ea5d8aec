/*
 * Checks how the platform layer quotes Windows arguments, starts programs and ends its own
 * process. The start tests run once for each start style: they launch a helper program, pass it a
 * record path through the environment, then poll for the JSON it writes and compare that with what
 * was asked for. The environment must be set before the start, because the child reads its
 * instructions from what it inherits.
 */
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

struct QuoteCase {
  const char* arg;
  const char* quoted;
};

TEST(PlatformQuoteWindowsArgTest, QuotesByCommandLineToArgvRules) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"--bootstrap", "--bootstrap"},
      {"two words", R"("two words")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\dir\file.exe)", R"(C:\dir\file.exe)"},
      {R"(C:\Program Files\)", R"("C:\Program Files\\")"},
      {R"(C:\Program Files\\)", R"("C:\Program Files\\\\")"},
      {R"(trailing\)", R"(trailing\)"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(")", R"("\"")"},
      {"Bj\xc3\xb6rn's \xe6\xb5\x8b\xe8\xaf\x95", "\"Bj\xc3\xb6rn's \xe6\xb5\x8b\xe8\xaf\x95\""},
      {"Bj\xc3\xb6rn", "Bj\xc3\xb6rn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << "argument: " << c.arg;
  }
}

// The path of fake_app, which the build puts beside the test program.
std::string fakeAppPath() {
  auto self = SelfExePath();
  if (!self) return {};
  // With no separator in the path, the result is npos and cut + 1 wraps to 0, which leaves just
  // the program's name.
  const std::size_t cut = self->find_last_of(kWindowsPaths ? "\\/" : "/");
  return self->substr(0, cut + 1) + KORVEX_FAKE_APP_NAME;
}

using ktest::ScopedEnv;

// Waits for fake_app's record: a start is never waited for by the code under test, so
// the test polls, with a generous bound for a slow Wine start on a busy machine.
std::optional<nlohmann::json> waitForRecord(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = ReadFile(path)) {
      // The file can be seen while it is still being written. Parsing without exceptions turns
      // such partial text into a discarded value, and the loop tries again.
      auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
      if (!doc.is_discarded()) return doc;
    }
    SleepFor(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

class PlatformStartProcessTest : public ::testing::TestWithParam<StartStyle> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    app_ = fakeAppPath();
    auto st = Stat(app_);
    // A fatal failure here keeps the test body from running, so a missing helper shows up at once
    // and not as a 60-second wait for a record.
    ASSERT_TRUE(st && st->is_regular) << "fake_app missing: " << app_;
  }

  ktest::TempDir dir_{"proc"};
  std::string app_;
};

TEST_P(PlatformStartProcessTest, StartsWithArgumentsWorkdirAndNullStreams) {
  const std::string workdir = dir_.Join("work dir \xc3\xa9\xe6\xb5\x8b");
  ASSERT_TRUE(Mkdir(workdir));
  const std::string record = dir_.Join("record.json");
  ScopedEnv recordEnv("KORVEX_FAKE_APP_RECORD", record);
  ScopedEnv echo("KORVEX_FAKE_APP_ENV", "KORVEX_TEST_INHERITED");
  ScopedEnv inherited("KORVEX_TEST_INHERITED", "from parent \xe6\xb5\x8b");

  const std::vector<std::string> args = {
      "--bootstrap", "two words",  "",           "Bj\xc3\xb6rn's \xe6\xb5\x8b\xe8\xaf\x95",
      R"(say "hi")", R"(C:\dir\)", R"(a\\"b c)", "tab\tin"};
  // The system clock is used because the record's start time is compared as milliseconds since the
  // epoch. Rounding this value down lets a start within the same millisecond pass.
  const auto before = std::chrono::system_clock::now();
  auto s = StartProcess({app_, args, workdir}, GetParam());
  ASSERT_TRUE(s) << s.error().Text();

  auto rec = waitForRecord(record);
  ASSERT_TRUE(rec) << "fake_app wrote no record to " << record;
  EXPECT_EQ((*rec)["args"].get<std::vector<std::string>>(), args);
  // Both sides are resolved because the child may report the same directory by another name when
  // the temporary path contains a symlink.
  auto wantDir = ResolveSymlinks(workdir);
  auto gotDir = ResolveSymlinks((*rec)["workdir"].get<std::string>());
  ASSERT_TRUE(wantDir && gotDir) << (*rec)["workdir"];
  EXPECT_EQ(*gotDir, *wantDir);
  for (const char* stream : {"stdin", "stdout", "stderr"}) {
    EXPECT_EQ((*rec)["stdio"][stream], "null") << stream;
  }
  EXPECT_EQ((*rec)["env"]["KORVEX_TEST_INHERITED"], "from parent \xe6\xb5\x8b");
  EXPECT_NE((*rec)["pid"].get<long long>(), CurrentProcessId());
  const auto beforeMs = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE((*rec)["startTimeMs"].get<long long>(), beforeMs);
  if (kWindowsPaths && GetParam() == StartStyle::Hidden) {
    EXPECT_EQ((*rec)["showWindow"], 0) << "SW_HIDE";
  } else {
    EXPECT_TRUE((*rec)["showWindow"].is_null());
  }
}

TEST_P(PlatformStartProcessTest, MissingProgramOrWorkdirFails) {
  auto missing = StartProcess({dir_.Join("absent-program"), {}, dir_.path()}, GetParam());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Text();
  EXPECT_EQ(missing.error().path, dir_.Join("absent-program"));

  const std::string record = dir_.Join("never.json");
  ScopedEnv recordEnv("KORVEX_FAKE_APP_RECORD", record);
  // The program exists here, so the absent directory is the only thing wrong with the request.
  auto noDir = StartProcess({app_, {}, dir_.Join("absent-dir")}, GetParam());
  EXPECT_FALSE(noDir);
}

// A relative program path names a file relative to our working directory, not to the
// new process's (relative --install-dir).
TEST_P(PlatformStartProcessTest, RelativeProgramIsFoundFromOurWorkingDirectory) {
  auto cwd = AbsolutePath(".");
  ASSERT_TRUE(cwd) << cwd.error().Text();
  const auto rel = base::path::Rel(*cwd, app_);
  if (!rel) GTEST_SKIP() << "no relative path from " << *cwd << " to " << app_;
  ASSERT_FALSE(base::path::IsAbs(*rel)) << *rel;
  const std::string record = dir_.Join("relative.json");
  ScopedEnv recordEnv("KORVEX_FAKE_APP_RECORD", record);
  // The child's working directory is the temporary one, so looking up the relative path from there
  // would miss the program.
  auto s = StartProcess({*rel, {"relative"}, dir_.path()}, GetParam());
  ASSERT_TRUE(s) << s.error().Text();
  auto rec = waitForRecord(record);
  ASSERT_TRUE(rec) << "fake_app wrote no record to " << record;
  EXPECT_EQ((*rec)["args"].get<std::vector<std::string>>(), std::vector<std::string>{"relative"});
  auto wantDir = ResolveSymlinks(dir_.path());
  auto gotDir = ResolveSymlinks((*rec)["workdir"].get<std::string>());
  ASSERT_TRUE(wantDir && gotDir) << (*rec)["workdir"];
  EXPECT_EQ(*gotDir, *wantDir);
}

// The name generator calls every style but Detached "Hidden", so a third style needs a name of its
// own here: test names in a suite must be unique.
INSTANTIATE_TEST_SUITE_P(Styles, PlatformStartProcessTest, ::testing::Values(StartStyle::Detached, StartStyle::Hidden),
                         [](const auto& style) { return style.param == StartStyle::Detached ? "Detached" : "Hidden"; });

void announceAtExit() { WriteStderr("atexit handler ran\n"); }

TEST(PlatformExitNowDeathTest, EndsWithStatusAndSkipsAtExitHandlers) {
  // The statement runs in a child process, so the handler is never registered in the test program
  // itself. A plain exit(7) would give the same status; only the handler's text missing from
  // standard error tells the two apart.
  EXPECT_EXIT(
      {
        std::atexit(announceAtExit);
        ExitNow(7);
      },
      ::testing::ExitedWithCode(7), ::testing::Not(::testing::HasSubstr("atexit handler ran")));
}

}  // namespace
}  // namespace platform
