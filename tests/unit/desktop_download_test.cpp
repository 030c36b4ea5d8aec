#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <limits>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/unicode.h"
#include "desktop/transfer/download.h"
#include "desktop/transfer/download_internal.h"
#include "desktop/transfer/pause_internal.h"
#include "error_matchers.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "server_fixture.h"
#include "support/http_server.h"
#include "test_util.h"

namespace {

using ktest::FailsWith;
using ktest::Succeeded;
using Calls = std::vector<std::pair<std::int64_t, std::int64_t>>;

class DownloadTest : public ktest::ServerFixture<> {
 protected:
  void SetUp() override { RequireServer(); }

  // An app component for the server's /data body of size bytes, with the right digest.
  static desktop::Component component(const std::string& path, std::size_t size) {
    desktop::Component c;
    c.Id = "korvex";
    c.Kind = "App";
    c.Version = "1.2.3";
    c.Url = server_->Url(path);
    c.Sha256 = ktest::sha256Hex(ktest::Pattern(size));
    c.Size = static_cast<std::int64_t>(size);
    return c;
  }

  // Runs the download and keeps the progress calls and what the log printed.
  er::Error run(const desktop::Component& c, std::chrono::milliseconds timeout = desktop::kDownloadTimeout,
                base::ContextPtr ctx = base::Background(), std::function<void()> onProgress = {},
                std::span<const std::chrono::milliseconds> pauses = desktop::resumePauses()) {
    calls_.clear();
    desktop::ProgressFunc progress = [this, onProgress](std::int64_t done, std::int64_t total) {
      calls_.emplace_back(done, total);
      if (onProgress) onProgress();
    };
    ::testing::internal::CaptureStdout();
    er::Error err = desktop::downloadAndVerifyWithin(ctx, dest(), c, progress, timeout, pauses, bound_);
    log_ = ::testing::internal::GetCapturedStdout();
    return err;
  }

  std::string dest() const { return dir_ / std::string(desktop::kUpdateArchiveName); }
  bool destExists() const {
    auto info = platform::Stat(dest());
    return info && info->exists;
  }

  ktest::TempDir dir_{"download"};
  std::optional<std::int64_t> bound_;  // the size bound run() passes
  Calls calls_;
  std::string log_;
};

TEST_F(DownloadTest, DeclaredLengthIsTheTotalEvenWhenSizeDiffers) {
  auto c = component("/data?size=100000", 100000);
  c.Size = 1;  // only a fallback: the digest is the only check of the content
  er::Error err = run(c);
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(ktest::readFile(dest()), ktest::Pattern(100000));
  ASSERT_GE(calls_.size(), 4u);  // 32 KiB at most per read
  std::int64_t previous = 0;
  for (const auto& [done, total] : calls_) {
    EXPECT_EQ(total, 100000);
    EXPECT_GT(done, previous);
    EXPECT_LE(done - previous, 32768);
    previous = done;
  }
  EXPECT_EQ(previous, 100000);
  EXPECT_EQ(log_.find("desktop update"), std::string::npos) << log_;
}

struct NoLengthCase {
  const char* name;
  const char* mode;
  std::int64_t size;  // the component's Size
};

class DownloadNoLengthTest : public DownloadTest, public ::testing::WithParamInterface<NoLengthCase> {};

TEST_P(DownloadNoLengthTest, TotalComesFromSizeWhateverItsValue) {
  auto c = component(std::string("/data?size=70000&length=") + GetParam().mode, 70000);
  c.Size = GetParam().size;
  er::Error err = run(c);
  ASSERT_THAT(err, Succeeded());
  ASSERT_FALSE(calls_.empty());
  for (const auto& call : calls_) EXPECT_EQ(call.second, GetParam().size);
  EXPECT_EQ(calls_.back().first, 70000);
  EXPECT_EQ(ktest::readFile(dest()), ktest::Pattern(70000));
}

INSTANTIATE_TEST_SUITE_P(Sizes, DownloadNoLengthTest,
                         ::testing::Values(NoLengthCase{"close_delimited_size_zero", "none", 0},
                                           NoLengthCase{"close_delimited_size_set", "none", 123456},
                                           NoLengthCase{"chunked_size_zero", "chunked", 0},
                                           NoLengthCase{"chunked_size_negative", "chunked", -5}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(DownloadTest, EmptyBodyIsHashedWithoutProgress) {
  for (const char* mode : {"declared", "none"}) {
    auto c = component(std::string("/data?size=0&length=") + mode, 0);
    c.Size = 50;
    er::Error err = run(c);
    ASSERT_THAT(err, Succeeded()) << mode;
    EXPECT_TRUE(calls_.empty()) << mode;
    EXPECT_TRUE(destExists()) << mode;
    EXPECT_EQ(ktest::readFile(dest()), "") << mode;

    // The digest of empty input is computed and compared like any other.
    c.Sha256 = ktest::sha256Hex("x");
    EXPECT_THAT(run(c), FailsWith("update.checksumMismatch")) << mode;
  }
}

TEST_F(DownloadTest, ErrorStatusFailsBeforeAnythingIsWritten) {
  er::Error err = run(component("/data?size=1000&status=404", 1000));
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(destExists());
  EXPECT_NE(log_.find("desktop update download status=404"), std::string::npos) << log_;

  err = run(component("/data?size=10&status=500", 10));
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update download status=500"), std::string::npos) << log_;
}

// A server without ranges that cuts every answer short: each further request starts
// over, and once the tries are spent the last cause is logged as the only one would be.
TEST_F(DownloadTest, ConnectionDroppedBeforeTheDeclaredLengthEveryTime) {
  er::Error err = run(component("/data?size=50000&length=100000", 50000));
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update read failed: GET " + server_->Url("/data?size=50000&length=100000") + ": "),
            std::string::npos)
      << log_;
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.back(), std::make_pair(std::int64_t{50000}, std::int64_t{100000}));
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), std::make_pair(std::int64_t{50000}, std::int64_t{100000})),
            1 + static_cast<long>(desktop::resumePauses().size()));
}

// The release's Size as a bound, each case run with it and without it (without, Size only
// feeds the progress and the digest decides).
struct SizeBoundCase {
  const char* name;
  const char* query;      // /data?...
  std::size_t body;       // the bytes the server sends (the component's digest is theirs)
  std::int64_t size;      // the component's Size
  const char* boundCode;  // with the bound: "" for success
  const char* boundLine;  // with the bound: the failure's log line
  bool boundWritesNothing;
};

class DownloadSizeBoundTest : public DownloadTest, public ::testing::WithParamInterface<SizeBoundCase> {};

TEST_P(DownloadSizeBoundTest, SizeCapsTheBody) {
  const SizeBoundCase& tc = GetParam();
  auto c = component(tc.query, tc.body);
  c.Size = tc.size;

  bound_ = std::nullopt;
  EXPECT_THAT(run(c), Succeeded()) << log_;
  EXPECT_EQ(ktest::readFile(dest()).size(), tc.body);

  ASSERT_TRUE(platform::Remove(dest()));
  bound_ = tc.size;
  er::Error err = run(c);
  if (*tc.boundCode == '\0') {
    EXPECT_THAT(err, Succeeded()) << log_;
    return;
  }
  EXPECT_THAT(err, FailsWith(tc.boundCode)) << log_;
  EXPECT_NE(log_.find(tc.boundLine), std::string::npos) << log_;
  if (tc.boundWritesNothing) {
    EXPECT_FALSE(destExists());
    EXPECT_TRUE(calls_.empty());
  } else {
    // Never a byte beyond Size, on disk or in the progress.
    const std::size_t written = ktest::readFile(dest()).size();
    EXPECT_LE(static_cast<std::int64_t>(written), tc.size);
    for (const auto& call : calls_) EXPECT_LE(call.first, tc.size);
    // A body refused for passing Size says what the file holds.
    if (std::string_view(tc.boundLine).find("goes beyond") != std::string_view::npos) {
      EXPECT_NE(log_.find("(" + std::to_string(written) + " bytes written)"), std::string::npos) << log_;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadSizeBoundTest,
    ::testing::Values(
        SizeBoundCase{"exactly_size", "/data?size=50000", 50000, 50000, "", "", false},
        SizeBoundCase{"declared_length_beyond_size", "/data?size=50000", 50000, 40000, "update.downloadFailed",
                      "desktop update download refused kind=App id=korvex version=1.2.3: Content-Length 50000 from "
                      "byte 0 exceeds the release's size 40000",
                      true},
        SizeBoundCase{"endless_close_delimited_body", "/data?size=3000000&length=none", 3000000, 100000,
                      "update.downloadFailed",
                      "desktop update download refused kind=App id=korvex version=1.2.3: body goes beyond the "
                      "release's size 100000",
                      false},
        SizeBoundCase{"endless_chunked_body", "/data?size=3000000&length=chunked", 3000000, 100000,
                      "update.downloadFailed", "body goes beyond the release's size 100000", false},
        // A close-delimited body that ends early is no whole archive: asked again, then given up.
        SizeBoundCase{"body_short_of_size", "/data?size=50000&length=none", 50000, 60000, "update.downloadFailed",
                      "body ended at byte 50000 of the release's size 60000", false}),
    [](const auto& p) { return std::string(p.param.name); });

// A host that stops sending mid-body: the stall limit (a second in the test programs) ends
// each request as a lost connection, so it is asked again, and then the download is given up.
TEST_F(DownloadTest, StalledHostIsAskedAgainThenGivenUp) {
  const std::array<std::chrono::milliseconds, 1> onePause{std::chrono::milliseconds(10)};
  const std::string path = "/data?size=50000&length=100000&hang_ms=3000";
  er::Error err = run(component(path, 50000), desktop::kDownloadTimeout, base::Background(), {}, onePause);
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update download interrupted at byte 50000; resuming in "), std::string::npos) << log_;
  EXPECT_NE(log_.find("ms (try 1 of 1): GET " + server_->Url(path) + ": no data for 1 s"), std::string::npos) << log_;
  EXPECT_NE(log_.find("desktop update read failed: GET " + server_->Url(path) + ": no data for 1 s"), std::string::npos)
      << log_;
}

// Full jitter: every pause within [0, d], spread over the range rather than bunched.
TEST(FullJitterTest, PausesSpreadBetweenNoneAndTheFullPause) {
  using std::chrono::milliseconds;
  EXPECT_EQ(desktop::fullJitter(milliseconds(0)), milliseconds(0));
  EXPECT_EQ(desktop::fullJitter(milliseconds(-5)), milliseconds(0));
  for (const milliseconds d : {milliseconds(1), milliseconds(1000), milliseconds(8000)}) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      const milliseconds p = desktop::fullJitter(d);
      ASSERT_GE(p.count(), 0) << d.count();
      ASSERT_LE(p.count(), d.count()) << d.count();
      seen.insert(p.count());
    }
    if (d.count() == 1) {
      EXPECT_EQ(seen.size(), 2u);  // both ends are reached
    } else {
      EXPECT_GT(seen.size(), 500u) << d.count();
      EXPECT_LT(*seen.begin(), d.count() / 10) << d.count();
      EXPECT_GT(*seen.rbegin(), d.count() * 9 / 10) << d.count();
    }
  }
}

struct DigestCase {
  const char* name;
  std::string (*expected)(const std::string& actual);
  const char* code;  // "" for success
};

class DownloadDigestTest : public DownloadTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DownloadDigestTest, ExpectedDigestForm) {
  auto c = component("/data?size=5000", 5000);
  const std::string actual = c.Sha256;
  c.Sha256 = GetParam().expected(actual);
  er::Error err = run(c);
  if (*GetParam().code == '\0') {
    EXPECT_THAT(err, Succeeded());
    EXPECT_EQ(log_.find("desktop update"), std::string::npos) << log_;
  } else {
    EXPECT_THAT(err, FailsWith(GetParam().code));
    // Normalised as compared: no blanks, lower case.
    std::string want(base::TrimSpace(c.Sha256));
    for (char& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(log_.find("desktop update sha256 mismatch kind=App id=korvex version=1.2.3 want=" + want +
                        " got=" + actual + " size=5000\n"),
              std::string::npos)
        << log_;
    EXPECT_TRUE(destExists());  // left for the caller to delete
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DownloadDigestTest,
    ::testing::Values(
        DigestCase{"exact", [](const std::string& d) { return d; }, ""},
        DigestCase{"upper_case_trailing_blank",
                   [](const std::string& d) {
                     std::string u = d;
                     for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                     return u + " ";
                   },
                   ""},
        DigestCase{"surrounding_white_space", [](const std::string& d) { return "\t " + d + "\n"; }, ""},
        DigestCase{"empty", [](const std::string&) { return std::string(); }, "update.checksumMismatch"},
        DigestCase{"blank", [](const std::string&) { return std::string("   "); }, "update.checksumMismatch"},
        DigestCase{"different", [](const std::string& d) { return std::string(d.rbegin(), d.rend()); },
                   "update.checksumMismatch"},
        DigestCase{"truncated", [](const std::string& d) { return d.substr(0, 63); }, "update.checksumMismatch"},
        DigestCase{"different_upper", [](const std::string&) { return std::string(64, 'A'); },
                   "update.checksumMismatch"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DownloadTest, FollowsRedirects) {
  auto c = component("/redirect?n=3&to=/data%3Fsize%3D40000", 40000);
  er::Error err = run(c);
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(ktest::readFile(dest()), ktest::Pattern(40000));
  EXPECT_EQ(calls_.back(), std::make_pair(std::int64_t{40000}, std::int64_t{40000}));
}

TEST_F(DownloadTest, SendingFailuresAreLogged) {
  // Nothing listens on port 1.
  auto refused = component("/x", 10);
  refused.Url = "http://127.0.0.1:1/archive.zip";
  EXPECT_THAT(run(refused), FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update download failed: GET http://127.0.0.1:1/archive.zip: "), std::string::npos)
      << log_;

  auto loop = component("/loop", 10);
  EXPECT_THAT(run(loop), FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update download failed: "), std::string::npos) << log_;
  EXPECT_NE(log_.find("redirects"), std::string::npos) << log_;
  EXPECT_FALSE(destExists());
}

// A URL that names no server the download could reach fails in sending: the log says
// what was refused.
TEST_F(DownloadTest, AddressWithoutHttpSchemeOrHostIsASendingFailure) {
  const struct {
    const char* url;
    const char* why;
  } cases[] = {
      {"ftp://127.0.0.1/archive.zip", R"(unsupported protocol scheme "ftp")"},
      {"127.0.0.1/archive.zip", R"(unsupported protocol scheme "")"},
      {"not a url", R"(unsupported protocol scheme "")"},
      {"http:///archive.zip", "no host in request URL"},
      {"https:archive.zip", "no host in request URL"},
  };
  for (const auto& tc : cases) {
    auto c = component("/data?size=10", 10);
    c.Url = tc.url;
    EXPECT_THAT(run(c), FailsWith("update.downloadFailed")) << tc.url;
    EXPECT_NE(log_.find(std::string("desktop update download failed: GET ") + tc.url + ": " + tc.why),
              std::string::npos)
        << tc.url << ": " << log_;
    EXPECT_TRUE(calls_.empty()) << tc.url;
    EXPECT_FALSE(destExists()) << tc.url;
  }
}

// An address that is no URL at all cannot be requested, and a destination that cannot
// be created cannot be written: the code alone would not say why, so the log does.
TEST_F(DownloadTest, UnparsableAddressOrMissingDestinationIsLogged) {
  auto c = component("/data?size=10", 10);
  for (const char* url : {"127.0.0.1:80/archive.zip", "http://ho st/archive.zip", "http://host:99999/archive.zip",
                          "http://[::1/archive.zip"}) {
    c.Url = url;
    EXPECT_THAT(run(c), FailsWith("update.downloadFailed")) << url;
    EXPECT_NE(log_.find(std::string("desktop update download failed: GET ") + url + ": "), std::string::npos)
        << url << ": " << log_;
    EXPECT_FALSE(destExists()) << url;
  }
  c.Url =
      "http://a\x01"
      "b/archive.zip";  // a control character: the line escapes it
  EXPECT_THAT(run(c), FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update download failed: GET http://a"), std::string::npos) << log_;
  EXPECT_FALSE(destExists());

  // The directory of dest does not exist.
  c = component("/data?size=10", 10);
  calls_.clear();
  const std::string dest = dir_ / "missing/.korvex-update.zip";
  ::testing::internal::CaptureStdout();
  er::Error err = desktop::downloadAndVerify(
      base::Background(), dest, c, [this](std::int64_t d, std::int64_t t) { calls_.emplace_back(d, t); }, std::nullopt);
  log_ = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update write failed: open " + dest + ": "), std::string::npos) << log_;
  EXPECT_TRUE(calls_.empty());
}

TEST_F(DownloadTest, TimeLimitCoversHeadersAndBody) {
  er::Error err = run(component("/data?size=10&delay_ms=4000", 10), std::chrono::milliseconds(300));
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update download failed: "), std::string::npos) << log_;

  err = run(component("/data?size=1000&length=2000&hang_ms=4000", 1000), std::chrono::milliseconds(500));
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update read failed: "), std::string::npos) << log_;
  EXPECT_EQ(calls_.back().first, 1000);
}

// The floor on the average rate: 2 minutes plus Size at 8 KiB/s, never beyond the two hours.
TEST(DownloadTimeoutTest, FollowsTheSizeUpToTheBound) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const struct {
    std::int64_t size;
    milliseconds want;
  } cases[] = {
      {0, desktop::kDownloadTimeout},  // no size named: the bound alone
      {-5, desktop::kDownloadTimeout},
      {1, minutes(2) + milliseconds(1)},  // rounded up
      {8192, minutes(2) + seconds(1)},
      {1460806, minutes(2) + milliseconds(178322)},  // the 1.4 MB app archive: about 5 minutes
      {100 << 20, desktop::kDownloadTimeout},        // 100 MB: the bound
      {std::int64_t{8192} * (7200 - 120), desktop::kDownloadTimeout},
      {std::int64_t{8192} * (7200 - 121), desktop::kDownloadTimeout - seconds(1)},
      {std::numeric_limits<std::int64_t>::max(), desktop::kDownloadTimeout},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::downloadTimeoutFor(c.size), c.want) << c.size;
  EXPECT_EQ(desktop::downloadTimeoutFor(3000, {seconds(1), 1000}), seconds(4));
}

// A host that sends steadily above the low-speed line is still held to the rate floor: the
// time limit its Size gives ends the download long before the body could arrive.
TEST_F(DownloadTest, HostAboveTheLowSpeedLineIsEndedByTheRateFloor) {
  // 2 KB/s in pieces 0.4 s apart: no stall, and 8 s for the body. The floor gives 1 s + 2 s.
  const std::string path = "/data?size=16384&chunk=800&trickle_ms=400";
  const auto c = component(path, 16384);
  const desktop::RateFloor floor{std::chrono::seconds(1), 8192};
  ASSERT_EQ(desktop::downloadTimeoutFor(c.Size, floor), std::chrono::seconds(3));
  er::Error err = run(c, desktop::downloadTimeoutFor(c.Size, floor));
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update read failed: GET " + server_->Url(path)), std::string::npos) << log_;
  EXPECT_EQ(log_.find("desktop update download interrupted"), std::string::npos) << log_;
  ASSERT_FALSE(calls_.empty());
  EXPECT_LT(calls_.back().first, 16384);
}

// Values from the manifest reach the log escaped: none can begin a line of its own.
TEST_F(DownloadTest, ManifestTextCannotBeginALogLine) {
  const std::string forged = "\n2001-01-01 00:00:00.000\tINFO\tupdate.cpp:180   apply ok; launching app";
  auto c = component("/data?size=100", 100);
  c.Kind += forged;
  c.Id += forged;
  c.Version += forged;
  c.Sha256 = std::string(64, '0') + forged;
  EXPECT_THAT(run(c), FailsWith("update.checksumMismatch"));
  const std::string escaped = "\\n2001-01-01 00:00:00.000\\tINFO\\tupdate.cpp:180   apply ok; launching app";
  EXPECT_NE(
      log_.find("sha256 mismatch kind=App" + escaped + " id=korvex" + escaped + " version=1.2.3" + escaped + " want="),
      std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("\n2001-01-01"), std::string::npos) << log_;

  bound_ = 50;
  EXPECT_THAT(run(c), FailsWith("update.downloadFailed"));
  EXPECT_NE(
      log_.find("download refused kind=App" + escaped + " id=korvex" + escaped + " version=1.2.3" + escaped + ": "),
      std::string::npos)
      << log_;
  EXPECT_EQ(log_.find("\n2001-01-01"), std::string::npos) << log_;
}

TEST_F(DownloadTest, CancelledContextEndsTheTransfer) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  er::Error err =
      run(component("/data?size=1000&length=2000&hang_ms=8000", 1000), desktop::kDownloadTimeout, ctx, cancel);
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update read failed: GET "), std::string::npos) << log_;
  EXPECT_NE(log_.find(": context canceled"), std::string::npos) << log_;

  // Already cancelled: the request is not sent.
  err = run(component("/data?size=10", 10), desktop::kDownloadTimeout, ctx);
  EXPECT_THAT(err, FailsWith("update.downloadFailed"));
  EXPECT_NE(log_.find("desktop update download failed: GET "), std::string::npos) << log_;
  EXPECT_TRUE(calls_.empty());
}

// Downloads that break off and are asked again: the server keeps each request's headers
// under the download's key.
class DownloadResumeTest : public DownloadTest {
 protected:
  struct Request {
    std::string range;    // "" when not sent
    std::string ifRange;  // "" when not sent
  };

  // A fresh key for every download of the suite.
  static std::string key() {
    static int n = 0;
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + std::to_string(++n);
  }

  static std::vector<Request> requests(const std::string& key) {
    platform::HttpRequest r;
    r.url = server_->Url("/requests?key=" + key);
    r.timeout = std::chrono::seconds(5);
    auto fetched = platform::HttpFetch(r);
    std::vector<Request> out;
    if (!fetched) return out;
    for (const auto& headers : nlohmann::json::parse(fetched->body)) {
      Request req;
      for (const auto& h : headers) {
        const std::string name = base::ToLowerAscii(h[0].get<std::string>());
        if (name == "range") req.range = h[1].get<std::string>();
        if (name == "if-range") req.ifRange = h[1].get<std::string>();
      }
      out.push_back(req);
    }
    return out;
  }

  std::size_t resumeWarnings() const {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log_.find("desktop update download interrupted at byte ", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  }
};

struct ResumeCase {
  const char* name;
  const char* query;                  // after /data?size=100000&key=K
  const char* code;                   // "" for success
  std::vector<std::string> ranges;    // the Range of each request, "" for none
  std::vector<std::string> ifRanges;  // the If-Range of each request, "" for none
  const char* lastLine = "";          // the failure's log line
};

class DownloadResumeTableTest : public DownloadResumeTest, public ::testing::WithParamInterface<ResumeCase> {};

constexpr const char* kModified = "Tue, 02 Dec 2025 10:00:00 GMT";

TEST_P(DownloadResumeTableTest, AsksAgainForTheRest) {
  const ResumeCase& tc = GetParam();
  const std::string k = key();
  auto c = component("/data?size=100000&key=" + k + "&" + tc.query, 100000);
  er::Error err = run(c);
  if (*tc.code == '\0') {
    EXPECT_THAT(err, Succeeded()) << log_;
  } else {
    EXPECT_THAT(err, FailsWith(tc.code)) << log_;
  }

  const auto seen = requests(k);
  ASSERT_EQ(seen.size(), tc.ranges.size()) << log_;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].range, tc.ranges[i]) << "request " << i;
    EXPECT_EQ(seen[i].ifRange, tc.ifRanges[i]) << "request " << i;
  }
  // One warning per further request, naming where it resumes and why.
  EXPECT_EQ(resumeWarnings(), std::min(seen.size() - 1, desktop::resumePauses().size())) << log_;
  if (*tc.code == '\0') {
    EXPECT_EQ(ktest::readFile(dest()), ktest::Pattern(100000));
    ASSERT_FALSE(calls_.empty());
    EXPECT_EQ(calls_.back(), std::make_pair(std::int64_t{100000}, std::int64_t{100000}));
    EXPECT_EQ(log_.find("failed"), std::string::npos) << log_;
  } else {
    EXPECT_NE(log_.find(tc.lastLine), std::string::npos) << log_;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadResumeTableTest,
    ::testing::Values(ResumeCase{"cut_at_40_percent_strong_etag",
                                 "ranges=1&cut=40000&etag=%22v1%22&lastmod=Tue,%2002%20Dec%202025%2010:00:00%20GMT",
                                 "",
                                 {"", "bytes=40000-"},
                                 {"", "\"v1\""}},
                      ResumeCase{"weak_etag_falls_back_to_last_modified",
                                 "ranges=1&cut=40000&etag=W/%22v1%22&lastmod=Tue,%2002%20Dec%202025%2010:00:00%20GMT",
                                 "",
                                 {"", "bytes=40000-"},
                                 {"", kModified}},
                      ResumeCase{"no_validator", "ranges=1&cut=40000", "", {"", "bytes=40000-"}, {"", ""}},
                      ResumeCase{"cut_twice",
                                 "ranges=1&cut=30000,70000&etag=%22v1%22",
                                 "",
                                 {"", "bytes=30000-", "bytes=70000-"},
                                 {"", "\"v1\"", "\"v1\""}},
                      // Nothing arrived: the whole archive again, without a range.
                      ResumeCase{"cut_before_the_first_byte", "ranges=1&cut=0&etag=%22v1%22", "", {"", ""}, {"", ""}},
                      // 200 to a range: the file, digest and progress start over.
                      ResumeCase{
                          "server_ignores_ranges", "cut=40000&etag=%22v1%22", "", {"", "bytes=40000-"}, {"", "\"v1\""}},
                      // The archive was replaced between the requests: If-Range no longer matches, the
                      // server sends the new one whole, and only that is on disk.
                      ResumeCase{"archive_changed_between_requests",
                                 "ranges=1&cut=40000&stale=1&etag=%22v2%22",
                                 "",
                                 {"", "bytes=40000-"},
                                 {"", "\"stale\""}},
                      ResumeCase{"always_cut",
                                 "ranges=1&cut=40000,40000,40000,40000,40000,40000,40000&etag=%22v1%22",
                                 "update.downloadFailed",
                                 {"", "bytes=40000-", "bytes=40000-", "bytes=40000-", "bytes=40000-", "bytes=40000-"},
                                 {"", "\"v1\"", "\"v1\"", "\"v1\"", "\"v1\"", "\"v1\""},
                                 "desktop update read failed: GET "},
                      ResumeCase{"resumed_request_answered_503",
                                 "ranges=1&cut=40000&later_status=503",
                                 "update.downloadFailed",
                                 {"", "bytes=40000-"},
                                 {"", ""},
                                 "desktop update download status=503"},
                      // A 206 that does not continue the file cannot be appended.
                      ResumeCase{"range_from_another_offset",
                                 "ranges=1&cut=40000&range_shift=1",
                                 "update.downloadFailed",
                                 {"", "bytes=40000-"},
                                 {"", ""},
                                 "desktop update download status=206"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(DownloadResumeTest, ResumeWarningNamesOffsetPauseAndCause) {
  const std::string k = key();
  const std::string url = "/data?size=100000&key=" + k + "&ranges=1&cut=40000";
  ASSERT_THAT(run(component(url, 100000)), Succeeded()) << log_;
  // The pause is jittered: somewhere between none and the first pause.
  const std::string head = "desktop update download interrupted at byte 40000; resuming in ";
  const std::size_t at = log_.find(head);
  ASSERT_NE(at, std::string::npos) << log_;
  const std::string rest = log_.substr(at + head.size());
  const std::size_t unit = rest.find("ms (try 1 of 5): GET " + server_->Url(url) + ": ");
  ASSERT_NE(unit, std::string::npos) << log_;
  const long waited = std::stol(rest.substr(0, unit));
  EXPECT_GE(waited, 0);
  EXPECT_LE(waited, desktop::resumePauses()[0].count());
  // The progress went on from where the first answer stopped.
  std::int64_t previous = 0;
  for (const auto& [done, total] : calls_) {
    EXPECT_GT(done, previous);
    EXPECT_EQ(total, 100000);
    previous = done;
  }
}

TEST_F(DownloadResumeTest, RestartedDownloadReportsProgressFromZero) {
  ASSERT_THAT(run(component("/data?size=100000&key=" + key() + "&cut=40000", 100000)), Succeeded()) << log_;
  const auto back =
      std::adjacent_find(calls_.begin(), calls_.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  ASSERT_NE(back, calls_.end());
  EXPECT_EQ(back->first, 40000);
  EXPECT_LE(std::next(back)->first, 32768);
}

// The pauses belong to the download: its time limit and its context end them.
TEST_F(DownloadResumeTest, TimeLimitAndCancellationEndAPause) {
  using std::chrono::milliseconds;
  // The pause is jittered between none and this. With a minute, one run in 40 drew a pause short
  // enough to resume within the 1.5 s limits; with a year, one in twenty million.
  const std::array<milliseconds, 1> longPause{std::chrono::duration_cast<milliseconds>(std::chrono::years(1))};
  struct {
    const char* name;
    milliseconds timeout;
    std::chrono::steady_clock::duration ctxTimeout;
    const char* cause;
  } cases[] = {
      {"download time limit", milliseconds(1500), std::chrono::hours(1), "download time limit passed"},
      {"context deadline", desktop::kDownloadTimeout, milliseconds(1500), "context deadline exceeded"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), tc.ctxTimeout);
    const std::string k = key();
    const auto start = std::chrono::steady_clock::now();
    er::Error err =
        run(component("/data?size=100000&ranges=1&cut=40000&key=" + k, 100000), tc.timeout, ctx, {}, longPause);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    cancel();
    EXPECT_THAT(err, FailsWith("update.downloadFailed"));
    EXPECT_EQ(resumeWarnings(), 1u) << log_;
    EXPECT_NE(log_.find(std::string("desktop update read failed: GET ") + server_->Url("/data?size=100000") +
                        "&ranges=1&cut=40000&key=" + k + ": " + tc.cause),
              std::string::npos)
        << log_;
    EXPECT_EQ(requests(k).size(), 1u);
  }
}

}  // namespace
