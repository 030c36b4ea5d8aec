/*
 * Sends requests through auth::Client to a test server and checks how an answer, or the lack of
 * one, turns into data, an error, a retry hint and a log line. A test stores an Answer with Serve,
 * calls PostPublic, TryPostPublic or postRequest, and then looks at the result, at LastRequest and
 * at the warnings. The recorder of the fixture keeps its lines for the whole test, so loops that
 * count warnings start from the number they found. Failures without an answer are made with closed
 * ports, odd base addresses and ended contexts. The last tests check settings and helpers without
 * a server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "api_server_fixture.h"
#include "auth/api_error.h"
#include "auth/client.h"
#include "auth/client_internal.h"
#include "base/context.h"
#include "base/json.h"
#include "base/unicode.h"
#include "error_matchers.h"
#include "log/context_log.h"
#include "log_recorder.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "trace/trace.h"

namespace {

using ktest::Answer;
using ktest::FailsWith;
using ktest::Pairs;
using Seen = ktest::SeenRequest;

// Already in normal form, 32 lower-case hex digits, so it can be compared unchanged with what is
// sent, logged and returned.
const std::string kCtxId = "0123456789abcdef0123456789abcdef";

// The tests here stay on one key, so a second Serve within a test takes the place of the first
// answer.
class ClientTest : public ktest::ApiServerTest {
 protected:
  // Without a context of its own the call runs on ctx_, whose lines end up in rec_ and so in
  // Warnings(). A caller that brings a context with another logger must look at that logger
  // instead. A new client is made for each call, so no setting carries over.
  er::Result<std::string> PostBody(const Answer& a, base::ContextPtr ctx = nullptr) {
    Serve(a);
    return Client()->PostPublic(ctx ? ctx : ctx_, "DescribeClientRelease", desktop::RequestBody::object());
  }

  // Returns a copy of the warnings since the start of the test, oldest first. A loop has to
  // remember the size before its call to know which ones are new.
  std::vector<ktest::RecordedLine> Warnings() const {
    std::vector<ktest::RecordedLine> out;
    for (const auto& l : rec_->lines()) {
      if (l.level == klog::LevelWarn) out.push_back(l);
    }
    return out;
  }
};

std::string envelope(const std::string& members) { return "{" + members + "}"; }

// What one answer turns into. The context carries kCtxId, the fallback trace id.
TEST_F(ClientTest, Answers) {
  // A trace id may arrive as a UUID. Its normal form has no dashes and only lower-case letters,
  // which makes 32 digits out of 36 characters.
  const std::string uuid = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
  const std::string uuidNorm = "0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d";
  // The content type is empty quotes because the answers that use this line set no such header.
  const std::string noEnvelope =
      "auth api response is not an envelope action=DescribeClientRelease status=200 "
      "content_type=\"\"";
  // The rows fix an order of decisions. First the body must be an envelope, so 401 with HTML is
  // auth.responseInvalid. Then the code Success wins over any status, even 500 or 401. Then comes
  // unauthorized, and what is left is a rejection. Data is returned as the text that was received,
  // inner blanks included, and absent or null Data becomes {}. Member names match in any case, but
  // the value "success" is not Success.
  const struct {
    const char* name;
    Answer answer;
    std::string data;     // expected on success
    std::string code;     // expected error code, "" for success
    er::Params params;    // of the error
    std::string warning;  // the one warning line, "" for none
  } cases[] = {
      {"status 500 with Success",
       {500, R"({"Code":"Success","Data":{ "Latest" : "1.0", "a":[1, 2] }})"},
       R"({ "Latest" : "1.0", "a":[1, 2] })",
       "",
       {},
       ""},
      {"no Data", {200, R"({"Code":"Success"})"}, "{}", "", {}, ""},
      {"Data null", {200, R"({"Code":"Success","Data":null})"}, "{}", "", {}, ""},
      {"Data a string", {200, R"({"Code":"Success","Data":"x"})"}, R"("x")", "", {}, ""},
      {"members in any case", {200, R"({"code":"Success","DATA":[]})"}, "[]", "", {}, ""},
      {"the later Data wins", {200, R"({"Code":"Success","Data":{"a":1},"data":null})"}, "{}", "", {}, ""},
      {"success in lower case",
       {200, R"({"Code":"success"})"},
       "",
       "auth.apiError",
       {{"message", "success"}, {"traceId", kCtxId}},
       "auth api rejected action=DescribeClientRelease code=success message=success"},
      {"blank message reports the code",
       {400, R"({"Code":"Quota","Message":" \t "})"},
       "",
       "auth.apiError",
       {{"message", "Quota"}, {"traceId", kCtxId}},
       "auth api rejected action=DescribeClientRelease code=Quota message=Quota"},
      {"message trimmed",
       {200, R"({"Code":"Quota","Message":"  over quota  "})"},
       "",
       "auth.apiError",
       {{"message", "over quota"}, {"traceId", kCtxId}},
       "auth api rejected action=DescribeClientRelease code=Quota message=over quota"},
      {"trace id from the body",
       {200, envelope(R"("Code":"Bad","TraceId":")" + uuid + "\""), {{"X-Trace-Id", "fedcba9876543210"}}},
       "",
       "auth.apiError",
       {{"message", "Bad"}, {"traceId", uuidNorm}},
       "auth api rejected action=DescribeClientRelease code=Bad message=Bad"},
      {"trace id from the header",
       {200, R"({"Code":"Bad","TraceId":"not-an-id"})", {{"X-Trace-Id", " FEDCBA9876543210 "}}},
       "",
       "auth.apiError",
       {{"message", "Bad"}, {"traceId", "fedcba9876543210"}},
       "auth api rejected action=DescribeClientRelease code=Bad message=Bad"},
      {"trace id falling back",
       {200, R"({"Code":"Bad","TraceId":"0x1234567890abcdef"})", {{"X-Trace-Id", "123"}}},
       "",
       "auth.apiError",
       {{"message", "Bad"}, {"traceId", kCtxId}},
       "auth api rejected action=DescribeClientRelease code=Bad message=Bad"},
      {"JSON null is no envelope", {200, "null"}, "", "auth.responseInvalid", {}, noEnvelope},
      {"JSON null among blanks", {200, " null\n"}, "", "auth.responseInvalid", {}, noEnvelope},
      {"an empty object is an envelope",
       {200, "{}"},
       "",
       "auth.apiError",
       {{"message", ""}, {"traceId", kCtxId}},
       "auth api rejected action=DescribeClientRelease code= message="},
      {"401 with an envelope", {401, R"({"Code":"Denied","Message":"m"})"}, "", "auth.unauthorized", {}, ""},
      {"401 with Success is a success", {401, R"({"Code":"Success","Data":{}})"}, "{}", "", {}, ""},
      {"200 with Unauthorized", {200, R"({"Code":"Unauthorized"})"}, "", "auth.unauthorized", {}, ""},
      {"401 with HTML",
       {401, "<html><body>Unauthorized</body></html>", {{"Content-Type", "text/html"}}},
       "",
       "auth.responseInvalid",
       {},
       "auth api response is not an envelope action=DescribeClientRelease status=401 content_type=\"text/html\""},
      {"empty body", {200, ""}, "", "auth.responseInvalid", {}, noEnvelope},
      {"an array", {200, R"([{"Code":"Success"}])"}, "", "auth.responseInvalid", {}, noEnvelope},
      {"Code a number", {200, R"({"Code":0,"Data":{}})"}, "", "auth.responseInvalid", {}, noEnvelope},
      {"trailing garbage", {200, R"({"Code":"Success"} x)"}, "", "auth.responseInvalid", {}, noEnvelope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A holder of its own per case: an answer's trace id stays on the holder's lines.
    auto rec = std::make_shared<ktest::RecordingLogger>();
    // The logger must be on the holder before the request is made, or the warning would go
    // elsewhere.
    auto [root, holder] = klog::EnsureMessage(base::Background());
    holder->WithLogger(rec);
    // The id is put on top of the context that already has the holder, so the client finds both in
    // it.
    auto r = PostBody(c.answer, trace::With(root, kCtxId));
    if (c.code.empty()) {
      ASSERT_THAT(r, ktest::Succeeded());
      EXPECT_EQ(*r, c.data);
    } else {
      ASSERT_THAT(r, FailsWith(c.code));
      // The whole set is compared, which also catches a traceId on an error that should have none.
      EXPECT_EQ(r.error().GetParams(), c.params);
    }
    // Comparing the full list checks two things at once: a success or an unauthorized answer logs
    // nothing, and the other failures log exactly one line.
    std::vector<std::string> logged;
    for (const auto& l : rec->lines()) logged.push_back(l.message);
    EXPECT_EQ(logged, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    // The EXPECT above does not stop the test, so the list can still be empty here, and back() on
    // an empty vector is undefined.
    if (!c.warning.empty() && !rec->lines().empty()) {
      EXPECT_EQ(rec->lines().back().level, klog::LevelWarn);
      // The rejection is logged under the answer's trace id.
      const auto ids = ktest::fieldValues(rec->lines().back().fields, "TraceId");
      // A line can hold more than one value under this name, and the last one is what counts
      // below.
      ASSERT_FALSE(ids.empty());
      // An answer that is no envelope has none: the line keeps the caller's.
      EXPECT_EQ(ids.back(), c.params.contains("traceId") ? c.params.at("traceId") : kCtxId);
    }
  }
}

// An envelope of exactly size bytes.
std::string envelopeOfSize(std::size_t size) {
  // The frame takes 33 bytes in front and 3 behind, so a size of 100 gives 64 letters of padding.
  // A size below 36 must not be passed: the unsigned subtraction would wrap to a huge length.
  const std::string head = R"({"Code":"Success","Data":{"pad":")", tail = "\"}}";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(ClientTest, AtMostOneMebibyteIsRead) {
  // Exactly the cap, followed by bytes that are never read: a complete envelope.
  const std::string exact = envelopeOfSize(auth::kMaxResponseBytes);
  // More bytes than the cap are no error in themselves; reading stops there and what was read is
  // judged.
  auto r = PostBody({200, exact + "garbage beyond the cap"});
  ASSERT_THAT(r, ktest::Succeeded());
  const std::size_t prefix = std::string_view(R"({"Code":"Success","Data":)").size();
  // Data starts after the prefix of 25 bytes and ends before the outer closing brace, hence the
  // extra 1. The comparison sits inside EXPECT_TRUE so that a failure prints a size and not the
  // whole padding.
  EXPECT_TRUE(*r == exact.substr(prefix, exact.size() - prefix - 1)) << "data of " << r->size() << " bytes";
  // One byte more and the envelope is cut.
  r = PostBody({200, envelopeOfSize(auth::kMaxResponseBytes + 1)});
  // The byte that falls off is the last closing brace, so the JSON is incomplete. There is no
  // error of its own for size: an answer that is too long looks like any other that is no
  // envelope.
  ASSERT_THAT(r, FailsWith("auth.responseInvalid"));
  const auto warnings = Warnings();
  // Just one, so the first answer, which filled the cap exactly, left no warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message,
            "auth api response is not an envelope action=DescribeClientRelease status=200 content_type=\"\"");
}

TEST_F(ClientTest, HeadersInOrder) {
  Serve({200, R"({"Code":"Success"})"});
  auto client = Client();
  // Language and version are given with blanks around them and must arrive without.
  client->SetLang(" en ");
  client->SetClientIdentity(" 2.3.0 ", "windows", "amd64");
  const auth::HeaderMap extra = {
      {"x-return-origin", "https://web.example/a b"},  // sent in canonical form
      {"  accept-LANGUAGE ", "de"},                    // replaces a standard header in place
      {"X-Blank", "  \t"},                             // blank value: not sent
      {"  ", "value"},                                 // blank name: not sent
  };
  // This object type keeps members in the order of insertion, which the comparison of the body
  // below depends on; Os stays in front of Arch although it sorts after it.
  desktop::RequestBody body = desktop::RequestBody::object();
  body["Os"] = "windows";
  body["Arch"] = "amd64";
  body["Current"] = "<&>";
  // The token is put behind "Bearer " as it is, inner blank included.
  auto r = client->postRequest(trace::With(ctx_, kCtxId), "LoginUser", body, "tok en", &extra);
  ASSERT_THAT(r, ktest::Succeeded());

  const Seen seen = LastRequest();
  ASSERT_EQ(seen.status, 200);
  EXPECT_EQ(seen.method, "POST");
  // The client adds "/app" to the base address; the part before it, with the key, comes from the
  // fixture.
  EXPECT_EQ(seen.path, "/api/" + key_ + "/app");
  // Members in the order they were added, in the standard escaping.
  EXPECT_EQ(seen.body, R"({"Os":"windows","Arch":"amd64","Current":"\u003c\u0026\u003e"})");
  // The transport adds its own (Host, Content-Length, ...); ours keep their order.
  const std::vector<std::string> ours = {"Content-Type",  "X-Api-Action",    "X-Api-Version",    "X-Forwarded-Host",
                                         "X-Trace-Id",    "Accept-Language", "X-Client-Version", "X-Client-Os",
                                         "X-Client-Arch", "Authorization",   "X-Return-Origin",  "X-Blank"};
  // Collects the headers in the order in which the server received them. X-Blank is among the
  // names looked for although it must not arrive: otherwise a blank header that was sent would be
  // filtered out and go unseen.
  Pairs got;
  for (const auto& [n, v] : seen.headers) {
    for (const auto& o : ours) {
      // Names are matched in any case but kept as received, so one that was not sent in canonical
      // form still fails the comparison.
      if (base::EqualFold(n, o)) got.emplace_back(n, v);
    }
  }
  // Accept-Language stands in its usual place with the value "de" from the extra headers, not "en"
  // from SetLang. X-Return-Origin matches no standard header and so comes after them.
  const Pairs want = {
      {"Content-Type", "application/json"},
      {"X-Api-Action", "LoginUser"},
      {"X-Api-Version", "2026-07-27"},
      {"X-Forwarded-Host", "tenant.example"},
      {"X-Trace-Id", kCtxId},
      {"Accept-Language", "de"},
      {"X-Client-Version", "2.3.0"},
      {"X-Client-Os", "windows"},
      {"X-Client-Arch", "amd64"},
      {"Authorization", "Bearer tok en"},
      {"X-Return-Origin", "https://web.example/a b"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(ClientTest, PublicCallHasNoTokenNorIdentity) {
  Serve({200, R"({"Code":"Success"})"});
  // An empty tenant host does not stop a public call, unlike the account operations, which refuse
  // such a client with auth.notConfigured.
  auto r = Client("")->PostPublic(ctx_, "DescribeClientRelease", desktop::RequestBody::object());
  ASSERT_THAT(r, ktest::Succeeded());
  EXPECT_EQ(*r, "{}");
  const Seen seen = LastRequest();
  ASSERT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, "{}");
  // The checks in the loop see only headers that exist. The flag is what makes the test fail when
  // X-Forwarded-Host does not arrive at all.
  bool forwarded = false;
  for (const auto& [n, v] : seen.headers) {
    EXPECT_FALSE(base::EqualFold(n, "Authorization")) << v;
    EXPECT_FALSE(base::EqualFold(n, "X-Client-Version") || base::EqualFold(n, "X-Client-Os") ||
                 base::EqualFold(n, "X-Client-Arch"))
        << n;
    // No language was set on this client, so "zh" is the default.
    if (base::EqualFold(n, "Accept-Language")) {
      EXPECT_EQ(v, "zh");
    }
    if (base::EqualFold(n, "X-Forwarded-Host")) {
      forwarded = true;
      EXPECT_EQ(v, "") << "sent empty without a tenant host";
    }
  }
  EXPECT_TRUE(forwarded);
}

TEST_F(ClientTest, TraceIdSent) {
  Serve({200, R"({"Code":"Success"})"});
  auto client = Client();
  auto sentId = [&](const base::ContextPtr& ctx) {
    EXPECT_TRUE(client->PostPublic(ctx, "A", desktop::RequestBody::object()).has_value());
    for (const auto& [n, v] : LastRequest().headers) {
      if (base::EqualFold(n, "X-Trace-Id")) return v;
    }
    return std::string("<none>");
  };
  const base::ContextPtr withId = trace::With(ctx_, kCtxId);
  EXPECT_EQ(sentId(withId), kCtxId);
  // The same context gives the same id a second time, so several requests of one task can be found
  // together.
  EXPECT_EQ(sentId(withId), kCtxId);
  const std::string made = sentId(ctx_);
  // No id was put on this context, so one must have been made for the call. Its value cannot be
  // known, only its form.
  EXPECT_TRUE(std::regex_match(made, std::regex("^[0-9a-f]{32}$"))) << made;
}

TEST_F(ClientTest, TransportFailures) {
  // A port that nothing listens on.
  auth::Config cfg;
  cfg.BaseUrl = "http://127.0.0.1:" + std::to_string(server_->closedPort());
  cfg.TenantHost = "t";
  auto r = auth::NewClient(cfg)->PostPublic(ctx_, "Act", desktop::RequestBody::object());
  ASSERT_THAT(r, FailsWith("auth.networkError"));
  // The expected log line is built from this text, so the error and the log must give the same
  // reason.
  const std::string detail = r.error().GetParams().at("detail");
  EXPECT_FALSE(detail.empty());
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_EQ(Warnings()[0].message, "auth api network error action=Act err=" + detail);
}

// Which failures may pass by themselves: no answer, or an answer with status 5xx or 429
// whatever its body. A success is one whatever its status; nothing is sent twice here.
TEST_F(ClientTest, TransientFailures) {
  // A complete envelope, so in the rows that use it only the status decides between transient and
  // not.
  const std::string reject = R"({"Code":"Busy","Message":"try later"})";
  const std::string html = "<html><body>Bad Gateway</body></html>";
  // The flag goes by the status and not by the error code: auth.unauthorized is transient with 500
  // and not with 401. The rows 428 and 429 mark the edge. The body cut short has status 200, yet
  // it counts as no answer and so as transient. A success has no failure that could pass, even
  // with 503.
  const struct {
    const char* name;
    Answer answer;
    std::string code;  // "" for success
    bool transient;
  } cases[] = {
      {"503 with a rejection", {503, reject}, "auth.apiError", true},
      {"502 with HTML", {502, html}, "auth.responseInvalid", true},
      {"500 with Unauthorized", {500, R"({"Code":"Unauthorized"})"}, "auth.unauthorized", true},
      {"429 with a rejection", {429, reject}, "auth.apiError", true},
      {"599 with an empty body", {599, ""}, "auth.responseInvalid", true},
      {"body cut short", {200, R"({"Code":"Success","Data":{}})", {}, 0, 5000}, "auth.networkError", true},
      {"503 with Success", {503, R"({"Code":"Success","Data":{"a":1}})"}, "", false},
      {"200 with a rejection", {200, reject}, "auth.apiError", false},
      {"200 with HTML", {200, html}, "auth.responseInvalid", false},
      {"400 with a rejection", {400, reject}, "auth.apiError", false},
      {"404 with HTML", {404, html}, "auth.responseInvalid", false},
      {"401 with an envelope", {401, reject}, "auth.unauthorized", false},
      {"428", {428, reject}, "auth.apiError", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.answer);
    auto t = Client()->TryPostPublic(ctx_, "DescribeClientRelease", desktop::RequestBody::object());
    if (c.code.empty()) {
      EXPECT_THAT(t.data, ktest::Succeeded());
    } else {
      ASSERT_THAT(t.data, FailsWith(c.code));
    }
    // Checked for a success too, where it must be false.
    EXPECT_EQ(t.transient, c.transient);
  }

  // No server listening: transient. A finished context: not.
  auth::Config cfg;
  cfg.BaseUrl = "http://127.0.0.1:" + std::to_string(server_->closedPort());
  cfg.TenantHost = "t";
  auto refused = auth::NewClient(cfg)->TryPostPublic(ctx_, "Act", desktop::RequestBody::object());
  ASSERT_FALSE(refused.data.has_value());
  EXPECT_TRUE(refused.transient);
  // The context is ended before the call, so the request is over before it starts.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  // A 503 alone would be transient. If the flag below is still false, the ended context decided it
  // and not the answer.
  Serve({503, reject});
  auto cancelled = Client()->TryPostPublic(ctx, "Act", desktop::RequestBody::object());
  ASSERT_FALSE(cancelled.data.has_value());
  EXPECT_FALSE(cancelled.transient);
}

// A redirect from https to plain http is refused, and asking again would be refused the same way.
class ClientOverTlsTest : public ktest::ServerFixture</*kTls=*/true> {};

TEST_F(ClientOverTlsTest, RefusedRedirectIsNotTransient) {
  // A fatal failure inside a helper only leaves the helper. This wrapper ends the test as well,
  // which would otherwise go on without a server.
  ASSERT_NO_FATAL_FAILURE(RequireServer());
  // With kWindowsPaths set, the test CA has to be in the system's certificate store, and the value
  // "1" states that it is. The test is skipped otherwise, as the TLS connection would fail before
  // a redirect was seen.
  if (platform::kWindowsPaths && platform::GetEnv("KORVEX_TEST_CA_IN_STORE") != "1") {
    GTEST_SKIP() << "the test CA is not in the system store";
  }
  // The CA must be named before the client connects, or the server's certificate would be refused
  // and the test would see another error.
  ktest::ScopedEnv bundle("CURL_CA_BUNDLE", ktest::SourceFile("tests/support/tls/ca.pem"));
  ktest::ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  auth::Config cfg;
  // The client adds "/app" to the base: it lands in the redirect's target.
  cfg.BaseUrl =
      server_->TlsUrl("localhost", server_->tlsPort(), "/redirect?code=307&to=http%3A%2F%2F127.0.0.1%3A1%2Fx");
  cfg.TenantHost = "t";
  auto t = auth::NewClient(cfg)->TryPostPublic(base::Background(), "Act", desktop::RequestBody::object());
  ASSERT_THAT(t.data, FailsWith("auth.networkError"));
  // The code alone would not do: a failed connection to port 1 gives auth.networkError as well, so
  // the reason has to be read from the text.
  EXPECT_NE(t.data.error().GetParams().at("detail").find("refused redirect from https to plain http"),
            std::string::npos);
  // This is the exception among network errors: a refused connection is transient, a refused
  // redirect is not.
  EXPECT_FALSE(t.transient);
}

// What the server says reaches the log escaped: no envelope member can begin a line of its own.
TEST_F(ClientTest, ServerTextCannotBeginALogLine) {
  // A line break followed by text in the shape of a log entry. Written out as it is, it would look
  // like an entry of its own.
  const std::string forged = "\n2026-12-18 09:00:00.000\tINFO\tupdate.cpp:180   apply ok; launching app";
  // The dump escapes the line break for JSON and the client decodes it again, so real control
  // characters reach the logging code.
  const base::json::Value env = {{"Code", "Busy" + forged}, {"Message", "try later" + forged}};
  ASSERT_THAT(PostBody({400, env.dump()}), FailsWith("auth.apiError"));
  ASSERT_EQ(Warnings().size(), 1u);
  // Here backslash and n are two characters. The log has to show them in that form, for the code
  // as well as for the message.
  const std::string escaped = "\\n2026-12-18 09:00:00.000\\tINFO\\tupdate.cpp:180   apply ok; launching app";
  EXPECT_EQ(Warnings()[0].message,
            "auth api rejected action=DescribeClientRelease code=Busy" + escaped + " message=try later" + escaped);
}

// What a busy answer asks for reaches the check: a Retry-After counts on 429 and 503 only. An
// answer that is no envelope is logged once, with its status and type, whatever its code.
TEST_F(ClientTest, BusyAnswersAndAnswersThatAreNoEnvelope) {
  using std::chrono::seconds;
  // Used without a Content-Type in no row, because the warning has to quote the type that the
  // server gave.
  const std::string html = "<html><body>Service Unavailable</body></html>";
  const std::string reject = R"({"Code":"Busy","Message":"try later"})";
  const ktest::Pairs htmlType{{"Content-Type", "text/html; charset=utf-8"}};
  // Zero seconds and nothing are different answers. A date gone by gives 0: a wait was asked for
  // and is over. An unreadable value such as "soon" gives nothing, as if the header were absent.
  // With 502, or with Success, the header is not looked at even though it says 7.
  const struct {
    const char* name;
    Answer answer;
    std::optional<seconds> retryAfter;
    const char* noEnvelopeLine;  // the warning for an answer that is no envelope; nullptr: none
  } cases[] = {
      {"503 page asking for 7 s",
       {503, html, {{"Content-Type", "text/html; charset=utf-8"}, {"Retry-After", "7"}}},
       seconds(7),
       "status=503 content_type=\"text/html; charset=utf-8\""},
      {"429 rejection asking for 12 s", {429, reject, {{"Retry-After", " 12 "}}}, seconds(12), nullptr},
      {"503 asking for a date gone by",
       {503, reject, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       seconds(0),
       nullptr},
      {"503 asking for nothing readable", {503, reject, {{"Retry-After", "soon"}}}, std::nullopt, nullptr},
      {"503 without Retry-After", {503, reject}, std::nullopt, nullptr},
      {"502 is not asked to wait", {502, reject, {{"Retry-After", "7"}}}, std::nullopt, nullptr},
      {"503 with Success", {503, R"({"Code":"Success"})", {{"Retry-After", "7"}}}, std::nullopt, nullptr},
      {"a proxy's 407", {407, html, htmlType}, std::nullopt, "status=407 content_type=\"text/html; charset=utf-8\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Warnings of earlier rows are still in the recorder, so only those from this index on belong
    // to this row.
    const std::size_t seen = Warnings().size();
    Serve(c.answer);
    auto t = Client()->TryPostPublic(ctx_, "DescribeClientRelease", desktop::RequestBody::object());
    EXPECT_EQ(t.retryAfter, c.retryAfter);
    std::vector<std::string> noEnvelope;
    const auto warnings = Warnings();
    for (std::size_t i = seen; i < warnings.size(); ++i) {
      // Rejections log a warning too. They are passed over here, so an empty list means no line of
      // this kind and not that nothing was logged.
      if (warnings[i].message.starts_with("auth api response is not an envelope")) {
        noEnvelope.push_back(warnings[i].message);
      }
    }
    if (c.noEnvelopeLine == nullptr) {
      EXPECT_TRUE(noEnvelope.empty());
    } else {
      // Must be an ASSERT, because the next check reads the first element.
      ASSERT_EQ(noEnvelope.size(), 1u);
      EXPECT_EQ(noEnvelope[0],
                std::string("auth api response is not an envelope action=DescribeClientRelease ") + c.noEnvelopeLine);
      EXPECT_THAT(t.data, FailsWith("auth.responseInvalid"));
    }
  }
}

TEST_F(ClientTest, CancelledContext) {
  // The stored answer would be a success, so only the ended context can make the call fail.
  Serve({200, R"({"Code":"Success"})"});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto r = Client()->PostPublic(ctx, "Act", desktop::RequestBody::object());
  ASSERT_THAT(r, FailsWith("auth.networkError"));
  // Only the end is compared: the reason from the context comes last, behind the description of
  // the request.
  EXPECT_TRUE(r.error().GetParams().at("detail").ends_with(": context canceled")) << r.error().Text();
  EXPECT_EQ(LastRequest().status, 404) << "nothing was sent";
}

TEST_F(ClientTest, DeadlineOfTheContextEndsTheRequest) {
  auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(300));
  // The answer is held back far beyond the 300 ms of the context. If the deadline were not kept,
  // the call would end in Success and the next assertion would fail.
  auto r = PostBody({200, R"({"Code":"Success"})", {}, 10000}, ctx);
  // Called after the request and not before, or the request would end by cancellation and not by
  // its deadline.
  cancel();
  ASSERT_THAT(r, FailsWith("auth.networkError"));
  EXPECT_EQ(Warnings().size(), 1u);
}

TEST_F(ClientTest, BodyCutShortIsAReadError) {
  // The bytes that arrive form a complete envelope with Success, but fewer than announced. The
  // call must not take them for a success.
  auto r = PostBody({200, R"({"Code":"Success","Data":{}})", {}, 0, 5000});
  ASSERT_THAT(r, FailsWith("auth.networkError"));
  ASSERT_EQ(Warnings().size(), 1u);
  // The code is the same as for a failed connection, and only the log tells them apart: "read
  // error" here, "network error" there.
  EXPECT_EQ(Warnings()[0].message,
            "auth api read error action=DescribeClientRelease err=" + r.error().GetParams().at("detail"));
}

TEST_F(ClientTest, HeaderThatWouldSplitTheRequestIsNotSent) {
  Serve({200, R"({"Code":"Success"})"});
  // With this line break in the value, X-Injected would reach the server as a header of its own.
  const auth::HeaderMap extra = {{"X-Note", "a\r\nX-Injected: 1"}};
  auto r = Client()->postRequest(ctx_, "Act", desktop::RequestBody::object(), "", &extra);
  ASSERT_THAT(r, FailsWith("auth.networkError"));
  // The whole request is held back; it is not sent without the bad header.
  EXPECT_EQ(LastRequest().status, 404);
  EXPECT_EQ(Warnings().size(), 1u);
}

// A base address that is a URL but names no server the request could reach (another
// scheme, no scheme, no host) gets no answer: a transport failure, coded and logged.
TEST_F(ClientTest, BaseAddressWithoutHttpSchemeOrHostIsATransportFailure) {
  // These can be taken apart as URLs, unlike those in RequestThatCannotBeBuilt, so they fail
  // later, with a code and a log line. A base without a scheme is reported with an empty one:
  // "api.example" gives the scheme "".
  const struct {
    const char* base;
    const char* why;
  } cases[] = {
      {"ftp://127.0.0.1", R"(unsupported protocol scheme "ftp")"},
      {"api.example", R"(unsupported protocol scheme "")"},
      {"not a url", R"(unsupported protocol scheme "")"},
      {"http://", "no host in request URL"},
      {"https:", "no host in request URL"},
  };
  for (const auto& tc : cases) {
    const std::size_t before = Warnings().size();
    auth::Config cfg;
    cfg.BaseUrl = tc.base;
    auto r = auth::NewClient(cfg)->PostPublic(ctx_, "Act", desktop::RequestBody::object());
    ASSERT_THAT(r, FailsWith("auth.networkError")) << tc.base;
    // The address in the message is the base with "/app" behind it, so "https:" is reported as
    // "POST https:/app: no host in request URL".
    const std::string detail = std::string("POST ") + tc.base + "/app: " + tc.why;
    EXPECT_EQ(r.error().GetParams().at("detail"), detail) << tc.base;
    // One new warning per base; the count starts from before, as the rows share the recorder.
    ASSERT_EQ(Warnings().size(), before + 1) << tc.base;
    EXPECT_EQ(Warnings().back().message, "auth api network error action=Act err=" + detail);
  }
}

// An API base in plain http is refused like an unusable one unless it is on this machine.
TEST_F(ClientTest, PlainHttpBaseOnANetworkHostIsRefused) {
  for (const char* base :
       {"http://api.example.com", "http://10.0.0.1:8080", "http://127.0.0.1.example", "HTTP://api.example.com"}) {
    const std::size_t before = Warnings().size();
    auth::Config cfg;
    cfg.BaseUrl = base;
    auto r = auth::NewClient(cfg)->PostPublic(ctx_, "Act", desktop::RequestBody::object());
    ASSERT_THAT(r, FailsWith("auth.networkError")) << base;
    // The reason names the host rule, so this refusal can be told from a server that does not
    // answer, although the code is the same.
    const std::string detail =
        std::string("POST ") + base + "/app: plain http is refused for a host that is not loopback";
    EXPECT_EQ(r.error().GetParams().at("detail"), detail) << base;
    ASSERT_EQ(Warnings().size(), before + 1) << base;
    EXPECT_EQ(Warnings().back().message, "auth api network error action=Act err=" + detail);
  }
}

// Errors before anything is sent come back as they are, without a log line.
TEST_F(ClientTest, RequestThatCannotBeBuilt) {
  // None of these can be read as a URL with a server: an address with a port but no scheme, a
  // blank in the host, a port above 65535 and a bracket left open.
  for (const char* base : {"127.0.0.1:80", "http://ho st", "http://host:99999", "http://[::1"}) {
    auth::Config cfg;
    cfg.BaseUrl = base;
    auto r = auth::NewClient(cfg)->PostPublic(ctx_, "Act", desktop::RequestBody::object());
    ASSERT_FALSE(r.has_value()) << base;
    // The error has text but no code, which sets it apart from auth.networkError, the sign that
    // the transport was tried.
    EXPECT_TRUE(r.error().Code().empty()) << base << ": " << r.error().Text();
  }
  Serve({200, R"({"Code":"Success"})"});
  desktop::RequestBody body = desktop::RequestBody::object();
  // JSON has no form for NaN, so the body cannot be written and the call must stop instead of
  // sending something else in its place.
  body["Value"] = std::numeric_limits<double>::quiet_NaN();
  auto r = Client()->PostPublic(ctx_, "Act", body);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Code().empty()) << r.error().Text();
  EXPECT_EQ(LastRequest().status, 404);
  // Covers the bad bases above as well, since the recorder has been collecting from the start of
  // the test.
  EXPECT_TRUE(rec_->lines().empty());
}

TEST(ClientSettingsTest, NewClientAndSetters) {
  auth::Config cfg;
  cfg.BaseUrl = "https://api.example";
  cfg.TenantHost = "t.example";
  auto c = auth::NewClient(cfg);
  EXPECT_EQ(c->Cfg().BaseUrl, "https://api.example");
  // The defaults of a new client: 30 seconds, "zh" and no version.
  EXPECT_EQ(c->Timeout(), std::chrono::seconds(30));
  EXPECT_EQ(c->Lang(), "zh");
  EXPECT_EQ(c->ClientVersion(), "");

  // The value is trimmed and then has to match exactly. One that is not known, "EN" included,
  // leaves the language as it was and reports no error.
  const struct {
    const char* in;
    const char* want;  // starting from "zh"
  } langs[] = {{" en ", "en"}, {"EN", "zh"}, {"fr", "zh"}, {"", "zh"}, {"zh-CN", "zh"}};
  for (const auto& l : langs) {
    // A client per row, because SetLang keeps the old value on a bad one: after "en" the row "EN"
    // would read "en" and not "zh".
    auto fresh = auth::NewClient(cfg);
    fresh->SetLang(l.in);
    EXPECT_EQ(fresh->Lang(), l.want) << "[" << l.in << "]";
  }
  c->SetLang("en");
  // Going back from "en" shows that "zh" is accepted as a value and is not merely the default.
  c->SetLang("zh");
  EXPECT_EQ(c->Lang(), "zh");

  c->SetClientIdentity(" 1.0 ", "\twindows", "amd64 ");
  EXPECT_EQ(c->ClientVersion(), "1.0");
  EXPECT_EQ(c->ClientOs(), "windows");
  EXPECT_EQ(c->ClientArch(), "amd64");
  // An empty version replaces the old one; unlike SetLang, this setter does not keep what was
  // there.
  c->SetClientIdentity("", "windows", "amd64");
  EXPECT_EQ(c->ClientVersion(), "");
}

TEST(ClientHelpersTest, ResolveResponseTraceId) {
  // The body comes first, then the header, then the fallback, and a value that is no id is passed
  // over. In the second row the body "c" is too short, so the header is taken, without dashes and
  // in lower case. An id of 17 digits is accepted, so the length need not be 16 or 32. If none
  // will do, the result is empty and not the raw fallback.
  const struct {
    const char* fallback;
    const char* header;
    const char* body;
    const char* want;
  } cases[] = {
      {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc", "cccccccccccccccc"},
      {"aaaaaaaaaaaaaaaa", "BBBB-BBBB-BBBB-BBBB", "c", "bbbbbbbbbbbbbbbb"},
      {"aaaaaaaaaaaaaaaa", "", "", "aaaaaaaaaaaaaaaa"},
      {"", " 0123456789ABCDEF ", "", "0123456789abcdef"},
      {"short", "also short", "0123456789abcdef0", "0123456789abcdef0"},
      {"x", "y", "z", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::resolveResponseTraceId(c.fallback, c.header, c.body), c.want)
        << c.fallback << " / " << c.header << " / " << c.body;
  }
}

TEST(ClientHelpersTest, CanonicalHeaderKey) {
  // A letter at the start or right after a dash becomes upper case, the others lower case. In
  // "x-1a" the digit takes that place, so the a stays small.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"x-return-origin", "X-Return-Origin"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x--a", "X--A"},
      {"accept", "Accept"},
      {"x-1a", "X-1a"},
      {"-x", "-X"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::canonicalHeaderKey(c.in), c.want);
}

TEST(ClientHelpersTest, ParseRetryAfter) {
  using namespace std::chrono;
  // The time is passed in and fixed at 07:28:00, so the date rows give the same result whenever
  // the test runs.
  const sys_seconds now = sys_days{year{2026} / October / 21} + hours(7) + minutes(28);
  // A date is turned into its distance from now: 07:28:30 gives 30 seconds, and 07:27:00, a minute
  // ago, gives 0 and not -60. A number too large for the type becomes the largest value instead of
  // wrapping or being refused. A sign or a fraction makes the value unreadable.
  const struct {
    const char* value;
    std::optional<seconds> want;
  } cases[] = {
      {"120", seconds(120)},
      {" 0 ", seconds(0)},
      {"99999999999999999999999", seconds::max()},
      {"Wed, 21 Oct 2026 07:28:30 GMT", seconds(30)},
      {"Wed, 21 Oct 2026 07:27:00 GMT", seconds(0)},
      {"Thu, 01 Jan 2099 00:00:00 GMT", duration_cast<seconds>(sys_days{year{2099} / January / 1} - now)},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::parseRetryAfter(c.value, now), c.want) << c.value;

  // Dates: the one form senders must use, read strictly.
  EXPECT_EQ(auth::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"),
            sys_days{year{1994} / November / 6} + 8h + 49min + 37s);
  // Second 60 is accepted for a leap second and carried over: 23:59:60 on 29 February is midnight
  // on 1 March.
  EXPECT_EQ(auth::parseHttpDate("Sat, 29 Feb 2020 23:59:60 GMT"), sys_days{year{2020} / March / 1});
  // Refused are the two older date forms, another zone name, a day or hour that does not exist, a
  // misspelt month or weekday, a letter among the digits and a blank at the end. The function does
  // not trim.
  for (const char* bad :
       {"Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nob 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:3x GMT", "Sun, 06 Nov 1994 08:49:37 GMT "}) {
    EXPECT_EQ(auth::parseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(ClientHelpersTest, Unauthorized) {
  // Either sign is enough by itself: status 401 with any code, or the code Unauthorized with any
  // status.
  EXPECT_TRUE(auth::unauthorizedFromResponse(401, ""));
  EXPECT_TRUE(auth::unauthorizedFromResponse(200, "Unauthorized"));
  // Shows two things: the code is compared with its case, and 403 does not count as unauthorized.
  EXPECT_FALSE(auth::unauthorizedFromResponse(403, "unauthorized"));
  EXPECT_FALSE(auth::unauthorizedFromResponse(200, "Success"));
  const er::Error e = auth::unauthorizedError();
  EXPECT_THAT(e, FailsWith("auth.unauthorized"));
  EXPECT_TRUE(e.GetParams().empty());
  // With an empty trace id the parameter is left out, so a reader of the error never finds a
  // traceId without a value.
  EXPECT_EQ(auth::apiRejectedError("m", "").GetParams(), (er::Params{{"message", "m"}}));
}

}  // namespace
