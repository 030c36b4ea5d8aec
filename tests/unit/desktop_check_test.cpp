#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/unicode.h"
#include "desktop/install/launch.h"
#include "desktop/install/layout.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/transfer/check.h"
#include "desktop/transfer/check_internal.h"
#include "desktop/transfer/download.h"
#include "desktop/transfer/failure.h"
#include "error_matchers.h"
#include "log/context_log.h"
#include "log_recorder.h"
#include "test_util.h"
#include "trace/trace.h"

namespace {

using desktop::CheckResult;
using ktest::FailsWith;
using ktest::Succeeded;

const std::string kTraceId = "0123456789abcdef0123456789abcdef";

// The product version the build set, as written in the build ("dev" unless a release build
// names one), and the version a check reports for it when nothing else is known: none for "dev".
const std::string kBuiltVersion = std::string(base::TrimSpace(KORVEX_PRODUCT_VERSION));
const std::string kProductVersion = base::ToLowerAscii(kBuiltVersion) == "dev" ? "" : kBuiltVersion;

// A manifest with an app and a runtime component at version latest.
std::string manifest(const std::string& latest, int manifestVersion = 1) {
  return R"({"Latest":")" + latest + R"(","Min":"1.0.0","Mandatory":true,"Notes":"n","ManifestVersion":)" +
         std::to_string(manifestVersion) +
         R"(,"Components":[{"Kind":"app","Version":"2.3.0","Url":"u","Sha256":"s"},)"
         R"({"Kind":"runtime","Id":"ffmpeg","Version":"7.1","Url":"u","Sha256":"s"}]})";
}

// Stands in for the API client: keeps what it was asked and answers as told.
class FakePoster final : public desktop::Poster {
 public:
  er::Result<std::string> PostPublic(const base::ContextPtr& ctx, std::string_view action,
                                     const desktop::RequestBody& body) override {
    ++calls;
    lastAction = std::string(action);
    lastBody = body.dump();
    lastTraceId = trace::From(ctx);
    if (fail) return std::unexpected(fail);
    return reply;
  }

  std::string reply = manifest("2.3.0");
  er::Error fail;
  int calls = 0;
  std::string lastAction, lastBody, lastTraceId;
};

std::string describeBody(const std::string& current) {
  return R"({"Os":"windows","Arch":"amd64","Current":")" + current + R"("})";
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, holder] = klog::EnsureMessage(base::Background());
    holder->WithLogger(rec_);
    ctx_ = ctx;
  }

  std::string Install() const { return dir_ / "Korvex \xe6\xb5\x8b"; }
  void Write(const std::string& rel, const std::string& data = "x") const {
    ktest::writeFile(base::path::Join({Install(), rel}), data);
  }
  // A complete installation of manifest("2.3.0"): updater, app 2.3.0 current, runtime.
  void InstallEverything() const {
    Write("update.exe");
    Write("app/korvex/2.3.0/korvex.exe");
    Write("runtime/ffmpeg/7.1/ffmpeg.exe");
    ASSERT_THAT(desktop::CommitApp(Install(), "app/korvex/2.3.0"), Succeeded());
  }
  std::optional<std::string> Found() const { return Install(); }

  std::pair<CheckResult, er::Error> Run(const std::string& current, const std::optional<std::string>& install,
                                        desktop::Poster* poster) {
    return desktop::checkIn(ctx_, poster, current, install);
  }

  std::vector<std::string> Lines(klog::Level level) const {
    std::vector<std::string> out;
    for (const auto& l : rec_->lines()) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }

  // A context of its own logging into rec, for one case of a table.
  static base::ContextPtr loggingInto(const std::shared_ptr<ktest::RecordingLogger>& rec) {
    auto [ctx, holder] = klog::EnsureMessage(base::Background());
    holder->WithLogger(rec);
    return ctx;
  }
  // Two further tries, with no pause before either.
  static constexpr std::chrono::milliseconds kNoPause[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

  ktest::TempDir dir_{"check"};
  std::shared_ptr<ktest::RecordingLogger> rec_ = std::make_shared<ktest::RecordingLogger>();
  base::ContextPtr ctx_;
  FakePoster poster_;
};

TEST_F(CheckTest, DevInCapitalsWithoutInstallReportsTheProductVersion) {
  auto [res, err] = Run("DEV", {}, &poster_);
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(poster_.lastAction, "DescribeClientRelease");
  // Every key is written, in this order, also when the version is empty.
  EXPECT_EQ(poster_.lastBody, describeBody(kProductVersion));
  EXPECT_EQ(res.Current, kProductVersion);
  EXPECT_FALSE(res.CanApply);
  EXPECT_TRUE(res.UpdaterMissing);
  EXPECT_EQ(res.InstallDir, "");
  EXPECT_TRUE(res.Available);
  EXPECT_EQ(Lines(klog::LevelInfo),
            std::vector<std::string>{"describe client release current=\"" + res.Current + "\""});
}

TEST_F(CheckTest, CopiesTheManifest) {
  auto [res, err] = Run("1.0.0", {}, &poster_);
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(res.Current, "1.0.0");
  EXPECT_EQ(res.Release.Latest, "2.3.0");
  EXPECT_EQ(res.Release.Min, "1.0.0");
  EXPECT_TRUE(res.Release.Mandatory);
  EXPECT_EQ(res.Release.Notes, "n");
  EXPECT_EQ(res.Release.ManifestVersion, 1);
  ASSERT_EQ(res.Release.Components.size(), 2u);
  EXPECT_EQ(res.Release.Components[0].Kind, "app");  // the server's order
  EXPECT_EQ(res.Release.Components[1].Id, "ffmpeg");
  EXPECT_TRUE(res.Available);
}

// Without an install directory only the versions decide, compared as trimmed text.
TEST_F(CheckTest, VersionVerdictWithoutInstall) {
  const struct {
    const char* current;
    const char* latest;
    const char* reported;
    bool available;
  } cases[] = {
      {"2.3.0", "2.3.0", "2.3.0", false},     {"  2.3.0\t", "2.3.0", "2.3.0", false},
      {"2.3.0", " 2.3.0 ", "2.3.0", false},   {"1.2", "1.2.0", "1.2", true},  // spelt differently
      {"3.0.0", "2.3.0", "3.0.0", true},                                      // older than what is installed
      {"2.3.0", "2.3.0-beta", "2.3.0", true},
  };
  for (const auto& c : cases) {
    FakePoster poster;
    poster.reply = manifest(c.latest);
    auto [res, err] = Run(c.current, {}, &poster);
    ASSERT_THAT(err, Succeeded()) << c.current << " / " << c.latest;
    EXPECT_EQ(poster.lastBody, describeBody(c.reported)) << c.current;
    EXPECT_EQ(res.Current, c.reported);
    EXPECT_EQ(res.Release.Latest, c.latest) << "kept as received";
    EXPECT_EQ(res.Available, c.available) << c.current << " / " << c.latest;
  }
}

TEST_F(CheckTest, EmptyCurrentReportsTheInstalledVersion) {
  InstallEverything();
  for (const char* current : {"", "  ", "dev", "Dev"}) {
    FakePoster poster;
    auto [res, err] = Run(current, Found(), &poster);
    ASSERT_THAT(err, Succeeded());
    EXPECT_EQ(poster.lastBody, describeBody("2.3.0")) << "current=" << current;
    EXPECT_EQ(res.Current, "2.3.0");
    EXPECT_EQ(res.InstallDir, Install());
  }
}

TEST_F(CheckTest, EverythingInPlaceIsNotAvailable) {
  InstallEverything();
  auto [res, err] = Run("2.3.0", Found(), &poster_);
  ASSERT_THAT(err, Succeeded());
  EXPECT_TRUE(res.CanApply);
  EXPECT_FALSE(res.UpdaterMissing);
  EXPECT_FALSE(res.Available);
}

TEST_F(CheckTest, MissingRuntimeBinaryMakesTheSameVersionAvailable) {
  InstallEverything();
  ASSERT_TRUE(platform::Remove(base::path::Join({Install(), "runtime/ffmpeg/7.1/ffmpeg.exe"})).has_value());
  auto [res, err] = Run("2.3.0", Found(), &poster_);
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(res.Release.Latest, res.Current);
  EXPECT_TRUE(res.Available);
}

TEST_F(CheckTest, ComponentsAreOnlyConsultedWithAnInstallDirectory) {
  // The same directory, not announced: nothing in it counts.
  Write("update.exe");
  auto [res, err] = Run("2.3.0", {}, &poster_);
  ASSERT_THAT(err, Succeeded());
  EXPECT_FALSE(res.Available);
  EXPECT_FALSE(res.CanApply);
  // Announced, its missing components make the release available.
  auto [res2, err2] = Run("2.3.0", Found(), &poster_);
  ASSERT_THAT(err2, Succeeded());
  EXPECT_TRUE(res2.Available);
  EXPECT_TRUE(res2.CanApply);
}

TEST_F(CheckTest, InstallWithoutUpdaterCannotApply) {
  Write("app/korvex/2.3.0/korvex.exe");
  Write("runtime/ffmpeg/7.1/ffmpeg.exe");
  ASSERT_THAT(desktop::CommitApp(Install(), "app/korvex/2.3.0"), Succeeded());
  auto [res, err] = Run("", Found(), &poster_);
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(res.Current, "2.3.0");
  EXPECT_FALSE(res.CanApply);
  EXPECT_TRUE(res.UpdaterMissing);
  EXPECT_FALSE(res.Available);
}

// The fields that every path fills; the manifest's stay empty on errors.
void expectPartlyFilled(const CheckResult& res, const std::string& install, bool canApply) {
  EXPECT_EQ(res.Current, "2.3.0");
  EXPECT_EQ(res.InstallDir, install);
  EXPECT_EQ(res.CanApply, canApply);
  EXPECT_EQ(res.UpdaterMissing, !canApply);
  EXPECT_TRUE(res.Release == desktop::Release{}) << "latest=" << res.Release.Latest;
  EXPECT_FALSE(res.Available);
}

TEST_F(CheckTest, NoPosterIsNotConfiguredAndLogsNothing) {
  InstallEverything();
  auto [res, err] = Run("", Found(), nullptr);
  EXPECT_THAT(err, FailsWith("auth.notConfigured"));
  EXPECT_TRUE(err.GetParams().empty());
  expectPartlyFilled(res, Install(), true);
  EXPECT_TRUE(rec_->lines().empty());
}

TEST_F(CheckTest, FailedPostIsCheckFailedAndOnlyLogged) {
  poster_.fail = er::New("auth.networkError").WithParams({{"detail", "refused"}});
  auto [res, err] = Run(" 2.3.0 ", {}, &poster_);
  EXPECT_THAT(err, FailsWith("update.checkFailed"));
  EXPECT_TRUE(err.GetParams().empty()) << "the post's error is not carried";
  expectPartlyFilled(res, "", false);
  EXPECT_EQ(Lines(klog::LevelWarn), std::vector<std::string>{"describe client release failed: " + poster_.fail.Text()});
}

TEST_F(CheckTest, RefusedManifestIsResponseInvalid) {
  InstallEverything();
  for (const std::string& reply : {manifest("2.3.0", 2), std::string("{}"), std::string("[1]")}) {
    FakePoster poster;
    poster.reply = reply;
    auto [res, err] = Run("2.3.0", Found(), &poster);
    EXPECT_THAT(err, FailsWith("update.responseInvalid")) << reply;
    EXPECT_TRUE(err.GetParams().empty());
    expectPartlyFilled(res, Install(), true);
  }
  EXPECT_TRUE(Lines(klog::LevelWarn).empty());
}

TEST_F(CheckTest, TheRequestAndTheLinesCarryOneTraceId) {
  // The caller's id is kept.
  auto [res, err] = Run("1.0.0", {}, &poster_);
  ASSERT_THAT(err, Succeeded());
  (void)res;
  const std::string made = poster_.lastTraceId;
  EXPECT_EQ(trace::Normalize(made), made);
  EXPECT_EQ(made.size(), 32u);
  ASSERT_FALSE(rec_->lines().empty());
  EXPECT_EQ(ktest::fieldValues(rec_->lines().back().fields, "TraceId"), std::vector<std::string>{made});

  ctx_ = trace::With(ctx_, kTraceId);
  auto [res2, err2] = Run("1.0.0", {}, &poster_);
  ASSERT_THAT(err2, Succeeded());
  (void)res2;
  EXPECT_EQ(poster_.lastTraceId, kTraceId);
}

// The public entry point discovers the install directory of the running program.
TEST_F(CheckTest, CheckUsesTheDiscoveredInstallDirectory) {
  const std::optional<std::string> found = desktop::DiscoverInstallDir();
  auto [res, err] = desktop::Check(ctx_, &poster_, "2.3.0");
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(res.InstallDir, found.value_or(""));
  EXPECT_EQ(res.CanApply, found && desktop::fileExists(desktop::UpdaterPath(*found)));
}

TEST(UsableVersionTest, DevAndBlankMeanNone) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"dev", ""},  {"DEV", ""},          {" Dev\t", ""},     {"", ""},
      {" \n ", ""}, {" 1.2.3 ", "1.2.3"}, {"devel", "devel"}, {"1.0.0-dev", "1.0.0-dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::usableVersion(c.in), c.want) << "[" << c.in << "]";
  // The build's setting ("dev" unless a release build names one) reaches the check.
  EXPECT_EQ(desktop::CurrentVersion(), kBuiltVersion);
  EXPECT_EQ(desktop::usableProductVersion(), kProductVersion);
}

TEST_F(CheckTest, ResolveDescribeCurrent) {
  Write("update.exe");
  const std::string product = kProductVersion;
  // No state file yet: the product version.
  EXPECT_EQ(desktop::resolveDescribeCurrent("", Install(), true), product);
  ASSERT_THAT(desktop::CommitApp(Install(), " app/korvex/ 2.4.0 "), Succeeded());
  EXPECT_EQ(desktop::resolveDescribeCurrent("", Install(), true), "2.4.0");
  EXPECT_EQ(desktop::resolveDescribeCurrent("dEv", Install(), true), "2.4.0");
  EXPECT_EQ(desktop::resolveDescribeCurrent(" 9.9 ", Install(), true), "9.9") << "the caller's version first";
  EXPECT_EQ(desktop::resolveDescribeCurrent("", Install(), false), product) << "no install: state not read";
  // A pointer of another form has no version.
  ASSERT_THAT(desktop::CommitApp(Install(), "korvex/2.4.0"), Succeeded());
  EXPECT_EQ(desktop::resolveDescribeCurrent("", Install(), true), product);
}

// Answers each try from a script: the outcome and whether it was transient. Past the
// script's end every try succeeds. A callback may act between tries.
class ScriptedPoster final : public desktop::Poster {
 public:
  struct Step {
    const char* code;  // nullptr: success with the manifest
    bool transient;
    std::optional<std::chrono::seconds> retryAfter = std::nullopt;
  };
  explicit ScriptedPoster(std::vector<Step> script) : script_(std::move(script)) {}

  er::Result<std::string> PostPublic(const base::ContextPtr& ctx, std::string_view action,
                                     const desktop::RequestBody& body) override {
    return TryPostPublic(ctx, action, body).data;
  }
  desktop::PostTry TryPostPublic(const base::ContextPtr& ctx, std::string_view action,
                                 const desktop::RequestBody& body) override {
    traceIds.push_back(trace::From(ctx));
    bodies.push_back(std::string(action) + " " + body.dump());
    const std::size_t n = traceIds.size() - 1;
    if (afterTry) afterTry();
    if (n >= script_.size() || script_[n].code == nullptr) return {manifest("2.3.0"), false};
    return {std::unexpected(er::New(script_[n].code)), script_[n].transient, script_[n].retryAfter};
  }

  std::vector<std::string> traceIds, bodies;
  std::function<void()> afterTry;

 private:
  std::vector<Step> script_;
};

// A transient failure is tried again, at most twice, with the same trace id and body; any
// other failure, and the third transient one, ends the check as a single failure does.
TEST_F(CheckTest, TransientFailuresAreTriedAgainTwice) {
  using Step = ScriptedPoster::Step;
  const Step busy{"auth.apiError", true}, down{"auth.networkError", true}, ok{nullptr, false};
  using desktop::FailureCause;
  const struct {
    const char* name;
    std::vector<Step> script;
    std::size_t tries;
    bool succeeds;
    FailureCause cause;  // what a failed check noted for the error box
  } cases[] = {
      {"success at once", {ok}, 1, true, FailureCause::Other},
      {"busy, then success", {busy, ok}, 2, true, FailureCause::ServerBusy},
      {"no answer twice, then success", {down, down, ok}, 3, true, FailureCause::NoConnection},
      {"three transient failures", {down, busy, down, ok}, 3, false, FailureCause::NoConnection},
      {"busy to the end", {down, busy, busy, ok}, 3, false, FailureCause::ServerBusy},
      {"a rejection is not tried again", {{"auth.apiError", false}, ok}, 1, false, FailureCause::Other},
      {"an invalid answer is not tried again", {{"auth.responseInvalid", false}, ok}, 1, false, FailureCause::Other},
      {"busy, then unauthorized", {busy, {"auth.unauthorized", false}, ok}, 2, false, FailureCause::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<ktest::RecordingLogger>();
    int waits = 0;
    const auto failures = std::make_shared<desktop::FailureRecord>();
    const base::ContextPtr root =
        desktop::WithFailureRecord(desktop::WithWaitNotice(loggingInto(rec), [&waits] { ++waits; }), failures);
    ScriptedPoster poster(c.script);
    auto [res, err] = desktop::checkIn(root, &poster, "1.0.0", {}, kNoPause);
    EXPECT_EQ(poster.traceIds.size(), c.tries);
    // The window shows "reconnecting" while the check waits to ask again.
    EXPECT_EQ(waits, static_cast<int>(c.tries) - 1);
    EXPECT_EQ(failures->Last().cause, c.cause);
    for (std::size_t i = 1; i < poster.traceIds.size(); ++i) {
      EXPECT_EQ(poster.traceIds[i], poster.traceIds[0]) << "try " << i + 1;
      EXPECT_EQ(poster.bodies[i], poster.bodies[0]) << "try " << i + 1;
    }
    if (c.succeeds) {
      EXPECT_THAT(err, Succeeded());
      EXPECT_EQ(res.Release.Latest, "2.3.0");
    } else {
      EXPECT_THAT(err, FailsWith("update.checkFailed"));
      EXPECT_EQ(res.Release.Latest, "");
    }
    // Every failed try is logged as a single one is; each further try is announced.
    std::vector<std::string> want;
    want.push_back("describe client release current=\"1.0.0\"");
    for (std::size_t i = 0; i < c.tries; ++i) {
      if (i < c.script.size() && c.script[i].code != nullptr) {
        want.push_back(std::string("describe client release failed: ") + c.script[i].code);
      }
      if (i + 1 < c.tries) {
        want.push_back("describe client release: asking again in 0 ms (try " + std::to_string(i + 2) + " of 3)");
      }
    }
    std::vector<std::string> got;
    for (const auto& l : rec->lines()) got.push_back(l.message);
    EXPECT_EQ(got, want);
  }
}

// A busy API's Retry-After up to 60 s is the pause before the next try (the jittered pause, here
// 0 ms, never makes it shorter); a longer one ends the check at once, so the app starts now.
TEST_F(CheckTest, RetryAfterOfABusyApi) {
  using std::chrono::seconds;
  const struct {
    const char* name;
    seconds retryAfter;
    std::size_t tries;
    const char* line;  // the line after the failed try
  } cases[] = {
      {"1 s is waited for", seconds(1), 2, "describe client release: asking again in 1000 ms (try 2 of 3)"},
      {"61 s ends the check", seconds(61), 1,
       "describe client release: the API asks to wait 61 s (Retry-After), more than 60 s; not asking again"},
      {"beyond any clock", seconds::max(), 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<ktest::RecordingLogger>();
    const base::ContextPtr root = loggingInto(rec);
    ScriptedPoster poster({{"auth.apiError", true, c.retryAfter}});
    const auto started = std::chrono::steady_clock::now();
    auto [res, err] = desktop::checkIn(root, &poster, "1.0.0", {}, kNoPause);
    EXPECT_EQ(poster.traceIds.size(), c.tries);
    if (c.tries == 2) {
      EXPECT_THAT(err, Succeeded());
      EXPECT_GE(std::chrono::steady_clock::now() - started, c.retryAfter);
    } else {
      EXPECT_THAT(err, FailsWith("update.checkFailed"));
    }
    const auto lines = rec->lines();
    ASSERT_GE(lines.size(), 3u);
    if (c.line != nullptr) {
      EXPECT_EQ(lines[2].message, c.line);
    }
  }
}

// A plain poster that cannot tell transient failures from others is asked once.
TEST_F(CheckTest, PosterWithoutAVerdictIsAskedOnce) {
  poster_.fail = er::New("auth.networkError");
  auto [res, err] = desktop::checkIn(ctx_, &poster_, "1.0.0", {}, kNoPause);
  EXPECT_THAT(err, FailsWith("update.checkFailed"));
  EXPECT_EQ(poster_.calls, 1);
}

// A try that gets no answer within DescribeTryLimit (a second in the test programs) counts as
// unanswered and is asked again, though the client calls a try its context ended not transient.
TEST_F(CheckTest, ATryThatOutlivesItsLimitIsAskedAgain) {
  class SilentOnce final : public desktop::Poster {
   public:
    er::Result<std::string> PostPublic(const base::ContextPtr& ctx, std::string_view action,
                                       const desktop::RequestBody& body) override {
      return TryPostPublic(ctx, action, body).data;
    }
    desktop::PostTry TryPostPublic(const base::ContextPtr& ctx, std::string_view,
                                   const desktop::RequestBody&) override {
      if (++tries > 1) return {manifest("2.3.0"), false};
      while (!ctx->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {std::unexpected(er::New("auth.networkError")), false};
    }
    int tries = 0;
  } poster;
  const auto started = std::chrono::steady_clock::now();
  auto [res, err] = desktop::checkIn(ctx_, &poster, "1.0.0", {}, kNoPause);
  EXPECT_THAT(err, Succeeded());
  EXPECT_EQ(poster.tries, 2);
  EXPECT_GE(std::chrono::steady_clock::now() - started, desktop::DescribeTryLimit());
}

// The pause before the next try ends as soon as the caller's context does: no further try.
TEST_F(CheckTest, CancellationEndsThePauseBeforeTheNextTry) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  ScriptedPoster poster({{"auth.networkError", true}, {"auth.networkError", true}});
  poster.afterTry = cancel;
  const std::chrono::milliseconds longPauses[] = {std::chrono::minutes(10), std::chrono::minutes(10)};
  const auto started = std::chrono::steady_clock::now();
  auto [res, err] = desktop::checkIn(ctx, &poster, "1.0.0", {}, longPauses);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
  EXPECT_THAT(err, FailsWith("update.checkFailed"));
  EXPECT_EQ(poster.traceIds.size(), 1u);
}

}  // namespace
