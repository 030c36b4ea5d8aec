#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/http_internal.h"
#include "server_fixture.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace {

using platform::HttpFailure;
using platform::HttpStage;

using ktest::ScopedEnv;

// What one exchange delivered to its handler.
struct Trace {
  int heads = 0;
  bool dataBeforeHead = false;
  std::size_t largestPiece = 0;
  std::string body;
  platform::HttpResponse head;
};

platform::HttpHandler recorder(Trace& t) {
  platform::HttpHandler h;
  h.on_response = [&t](const platform::HttpResponse& r) {
    ++t.heads;
    t.head = r;
    return true;
  };
  h.on_data = [&t](std::string_view piece) {
    if (t.heads == 0) t.dataBeforeHead = true;
    t.largestPiece = std::max(t.largestPiece, piece.size());
    t.body.append(piece);
    return true;
  };
  return h;
}

platform::HttpRequest get(const std::string& url) {
  platform::HttpRequest r;
  r.url = url;
  r.timeout = std::chrono::seconds(30);
  return r;
}

class HttpTest : public ktest::ServerFixture</*kTls=*/true> {
 protected:
  void SetUp() override { RequireServer(); }

  static std::string url(const std::string& path) { return server_->Url(path); }
};

TEST_F(HttpTest, StreamsTheBodyAfterTheHeadInBoundedPieces) {
  Trace t;
  auto r = platform::HttpSend(get(url("/data?size=300000&chunk=70001")), recorder(t));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(t.heads, 1);
  EXPECT_FALSE(t.dataBeforeHead);
  EXPECT_LE(t.largestPiece, platform::kHttpChunkSize);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->has_content_length);
  EXPECT_EQ(r->content_length, 300000);
  EXPECT_EQ(t.body, ktest::Pattern(300000));
  // Header names match in any letter case; the server's digest agrees with ours.
  platform::Sha256 sha;
  ASSERT_TRUE(sha.Update(t.body).has_value());
  EXPECT_EQ(r->headers.Get("x-BODY-sha256"), sha.FinalHex().value());
}

struct LengthCase {
  const char* name;
  const char* mode;
  std::size_t size;
  bool declared;
};

class HttpLengthTest : public HttpTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(HttpLengthTest, DeclaredLengthAndBody) {
  const LengthCase& c = GetParam();
  Trace t;
  auto r = platform::HttpSend(get(url("/data?size=" + std::to_string(c.size) + "&length=" + c.mode)), recorder(t));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(t.heads, 1);
  EXPECT_EQ(r->has_content_length, c.declared);
  EXPECT_EQ(r->content_length, c.declared ? static_cast<std::int64_t>(c.size) : 0);
  EXPECT_EQ(t.body, ktest::Pattern(c.size));
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpLengthTest,
                         ::testing::Values(LengthCase{"declared_empty", "declared", 0, true},
                                           LengthCase{"declared", "declared", 100000, true},
                                           LengthCase{"close_delimited_empty", "none", 0, false},
                                           LengthCase{"close_delimited", "none", 100000, false},
                                           LengthCase{"chunked_empty", "chunked", 0, false},
                                           LengthCase{"chunked", "chunked", 100000, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpTest, ErrorStatusIsAResponseNotAFailure) {
  Trace t;
  auto r = platform::HttpSend(get(url("/nothing-here")), recorder(t));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(t.body, "not found");
}

TEST_F(HttpTest, BodyCutShortOfItsDeclaredLengthFailsInTheBodyStage) {
  Trace t;
  auto r = platform::HttpSend(get(url("/data?size=50000&length=100000")), recorder(t));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpStage::Body);
  EXPECT_EQ(r.error().failure, HttpFailure::Other);
  EXPECT_EQ(t.heads, 1);
  EXPECT_EQ(t.body, ktest::Pattern(50000));
  EXPECT_FALSE(r.error().Text().empty());
}

TEST_F(HttpTest, HeadHandlerCanDeclineTheBody) {
  bool data = false;
  platform::HttpHandler h;
  h.on_response = [](const platform::HttpResponse& r) { return r.status != 404; };
  h.on_data = [&](std::string_view) { return data = true; };
  auto r = platform::HttpSend(get(url("/nothing-here")), h);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(data);
}

TEST_F(HttpTest, DataHandlerCanAbort) {
  int pieces = 0;
  platform::HttpHandler h;
  h.on_data = [&](std::string_view) { return ++pieces < 2; };
  auto r = platform::HttpSend(get(url("/data?size=1000000")), h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpStage::Body);
  EXPECT_EQ(r.error().failure, HttpFailure::Aborted);
  EXPECT_EQ(pieces, 2);
}

struct RedirectCase {
  const char* name;
  const char* path;
  const char* finalPath;  // tail of the answering address
};

class HttpRedirectTest : public HttpTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(HttpRedirectTest, FollowsToTheFinalResponse) {
  Trace t;
  auto r = platform::HttpSend(get(url(GetParam().path)), recorder(t));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(t.heads, 1);  // redirect responses are not handed over
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(t.body, ktest::Pattern(1234));
  EXPECT_TRUE(r->url.ends_with(GetParam().finalPath)) << r->url;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HttpRedirectTest,
    ::testing::Values(RedirectCase{"found", "/redirect?to=/data%3Fsize%3D1234", "/data?size=1234"},
                      RedirectCase{"moved", "/redirect?code=301&to=/data%3Fsize%3D1234", "/data?size=1234"},
                      RedirectCase{"see_other", "/redirect?code=303&to=/data%3Fsize%3D1234", "/data?size=1234"},
                      RedirectCase{"temporary", "/redirect?code=307&to=/data%3Fsize%3D1234", "/data?size=1234"},
                      RedirectCase{"permanent", "/redirect?code=308&to=/data%3Fsize%3D1234", "/data?size=1234"},
                      RedirectCase{"relative_chain", "/redirect?n=4&to=/data%3Fsize%3D1234", "/data?size=1234"},
                      RedirectCase{"absolute_chain", "/redirect?n=3&abs=1&to=/data%3Fsize%3D1234", "/data?size=1234"},
                      RedirectCase{"dot_segments", "/redirect?to=/a/b/../../data%3Fsize%3D1234", "/data?size=1234"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HttpTest, RedirectLimit) {
  auto loop = platform::HttpFetch(get(url("/loop")));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().stage, HttpStage::Send);
  EXPECT_EQ(loop.error().failure, HttpFailure::TooManyRedirects);
  EXPECT_NE(loop.error().Text().find("stopped after 10 redirects"), std::string::npos) << loop.error().Text();

  auto request = get(url("/redirect?n=2&to=/data%3Fsize%3D5"));
  request.max_redirects = 2;
  auto two = platform::HttpFetch(request);
  ASSERT_TRUE(two.has_value()) << two.error().Text();
  EXPECT_EQ(two->body, ktest::Pattern(5));
  request.url = url("/redirect?n=3&to=/data%3Fsize%3D5");
  auto three = platform::HttpFetch(request);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().failure, HttpFailure::TooManyRedirects);
}

// The server's /echo answer: method, target, headers and body of what arrived.
struct Echo {
  std::string method, body;
  std::multimap<std::string, std::string> headers;  // lower-case names
};

Echo parseEcho(const std::string& text) {
  Echo e;
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return e;
  e.method = j.value("method", "");
  e.body = j.value("body", "");
  for (const auto& pair : j.value("headers", nlohmann::json::array())) {
    std::string k = pair.at(0).get<std::string>();
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    e.headers.emplace(k, pair.at(1).get<std::string>());
  }
  return e;
}

TEST_F(HttpTest, PostSendsBodyAndOnlyTheCallersHeaders) {
  auto request = get(url("/echo"));
  request.method = "POST";
  request.headers = {{"X-Api-Action", "DescribeClientRelease"}, {"Content-Type", "application/json"}};
  request.body = std::string(5000, 'x') + "{\"k\":1}";
  auto r = platform::HttpFetch(request);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const Echo e = parseEcho(r->body);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.body, request.body);
  EXPECT_EQ(e.headers.count("x-api-action"), 1u);
  EXPECT_EQ(e.headers.find("x-api-action")->second, "DescribeClientRelease");
  ASSERT_EQ(e.headers.count("content-type"), 1u);
  EXPECT_EQ(e.headers.find("content-type")->second, "application/json");
  EXPECT_EQ(e.headers.count("expect"), 0u);
}

TEST_F(HttpTest, RedirectedPostBecomesGetExceptFor307And308) {
  for (const char* code : {"302", "303", "307", "308"}) {
    auto request = get(url(std::string("/redirect?code=") + code + "&to=/echo"));
    request.method = "POST";
    request.headers = {{"Content-Type", "text/plain"}};
    request.body = "payload";
    auto r = platform::HttpFetch(request);
    ASSERT_TRUE(r.has_value()) << code << ": " << r.error().Text();
    const Echo e = parseEcho(r->body);
    const bool keep = std::string(code) == "307" || std::string(code) == "308";
    EXPECT_EQ(e.method, keep ? "POST" : "GET") << code;
    EXPECT_EQ(e.body, keep ? "payload" : "") << code;
    EXPECT_EQ(e.headers.count("content-type"), keep ? 1u : 0u) << code;
  }
}

TEST_F(HttpTest, TimeoutCoversHeadAndBody) {
  auto beforeHead = get(url("/data?size=10&delay_ms=5000"));
  beforeHead.timeout = std::chrono::milliseconds(300);
  auto a = platform::HttpFetch(beforeHead);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().stage, HttpStage::Send);
  EXPECT_EQ(a.error().failure, HttpFailure::Timeout);

  auto duringBody = get(url("/data?size=1000&length=2000&hang_ms=5000"));
  duringBody.timeout = std::chrono::milliseconds(500);
  Trace t;
  auto b = platform::HttpSend(duringBody, recorder(t));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().stage, HttpStage::Body);
  EXPECT_EQ(b.error().failure, HttpFailure::Timeout);
  EXPECT_EQ(t.body.size(), 1000u);
}

TEST_F(HttpTest, CancellationEndsAWaitingExchange) {
  auto request = get(url("/data?size=1000&length=2000&hang_ms=8000"));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  request.canceled = [flag] { return flag->load(); };
  platform::HttpHandler h;
  h.on_data = [flag](std::string_view) {
    flag->store(true);  // as if the operation's context were cancelled meanwhile
    return true;
  };
  auto r = platform::HttpSend(request, h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpStage::Body);
  EXPECT_EQ(r.error().failure, HttpFailure::Canceled);

  // Already cancelled: nothing is sent.
  auto early = get(url("/data?size=10"));
  early.canceled = [] { return true; };
  auto e = platform::HttpFetch(early);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().stage, HttpStage::Send);
  EXPECT_EQ(e.error().failure, HttpFailure::Canceled);
}

TEST(HttpAddressTest, UnparsableAddressesFailBeforeSending) {
  for (const char* bad : {"", "example.com/archive.zip", "http://", "http:///path", "http://host:99999/",
                          "http://host:12ab/", "http://ho st/",
                          "http://a\x01"
                          "b/",
                          "http://[::1/"}) {
    auto r = platform::HttpFetch(get(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().stage, HttpStage::Build) << bad;
  }
}

TEST(HttpAddressTest, UnsupportedSchemeAndRefusedConnectionFailInSending) {
  auto ftp = platform::HttpFetch(get("ftp://127.0.0.1/file.zip"));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().stage, HttpStage::Send);
  EXPECT_NE(ftp.error().Text().find("unsupported protocol scheme"), std::string::npos);

  // Port 1 on loopback: nothing listens there.
  auto refused = platform::HttpFetch(get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, HttpStage::Send);
  EXPECT_EQ(refused.error().failure, HttpFailure::Other);
  EXPECT_NE(refused.error().Text().find("http://127.0.0.1:1/x"), std::string::npos) << refused.error().Text();
}

TEST_F(HttpTest, ProxyFromTheEnvironment) {
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    ScopedEnv upper("HTTP_PROXY", std::nullopt), lower("http_proxy", std::nullopt), no("NO_PROXY", std::nullopt),
        noLower("no_proxy", std::nullopt);
    // A bare host:port names an HTTP proxy.
    platform::SetEnv(var, "127.0.0.1:" + std::to_string(server_->port()));
    auto r = platform::HttpFetch(get("http://update.example.invalid/archive.zip"));
    ASSERT_TRUE(r.has_value()) << var << ": " << r.error().Text();
    // WinHTTP spells out the default port in the target it sends to a proxy.
    EXPECT_TRUE(r->body == "proxied http://update.example.invalid/archive.zip" ||
                r->body == "proxied http://update.example.invalid:80/archive.zip")
        << var << ": " << r->body;
    // Loopback addresses never go through the proxy.
    auto direct = platform::HttpFetch(get(url("/data?size=3")));
    ASSERT_TRUE(direct.has_value()) << direct.error().Text();
    EXPECT_FALSE(direct->response.headers.Has("X-Proxied"));
  }
}

// A proxy that does not answer must not pass for a server that does not: every error
// of an exchange through a proxy names it, never with its credentials.
TEST(HttpProxyErrorTest, ErrorsNameTheProxyWithoutCredentials) {
  ScopedEnv upper("HTTP_PROXY", std::nullopt), lower("http_proxy", std::nullopt), no("NO_PROXY", std::nullopt),
      noLower("no_proxy", std::nullopt), secure("HTTPS_PROXY", std::nullopt), secureLower("https_proxy", std::nullopt);
  // Port 1 on loopback: nothing listens there.
  platform::SetEnv("http_proxy", "http://user:s3cret@127.0.0.1:1/ignored");
  auto r = platform::HttpFetch(get("http://update.example.invalid/archive.zip"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpStage::Send);
  const std::string text = r.error().Text();
  EXPECT_TRUE(text.starts_with("GET http://update.example.invalid/archive.zip via proxy http://127.0.0.1:1: ")) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("user"), std::string::npos) << text;

  // Loopback is reached directly: no proxy to name.
  auto direct = platform::HttpFetch(get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().Text().find("via proxy"), std::string::npos) << direct.error().Text();
}

TEST(HttpProxyErrorTest, ProxyForDisplay) {
  const struct {
    const char* proxy;
    const char* shown;
  } cases[] = {
      {"http://proxy.corp:3128", "http://proxy.corp:3128"},
      {"http://user:pa:ss@proxy.corp:3128/path?q", "http://proxy.corp:3128"},
      {"proxy.corp:8080", "http://proxy.corp:8080"},
      {"socks5://u@[::1]:1080", "socks5://[::1]:1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::http_internal::ProxyForDisplay(c.proxy), c.shown) << c.proxy;
}

// A refused connection's text: on Windows WinHTTP's words with the code kept, also where
// winhttp.dll carries no message table (Wine); libcurl's words elsewhere.
TEST(HttpErrorTextTest, RefusedConnectionIsExplained) {
  auto r = platform::HttpFetch(get("http://127.0.0.1:1/x"));
  ASSERT_FALSE(r.has_value());
  const platform::SysError& sys = r.error().sys;
  if (platform::kWindowsPaths) {
    EXPECT_EQ(sys.code, 12029);  // ERROR_WINHTTP_CANNOT_CONNECT
    EXPECT_TRUE(sys.message.ends_with(" (WinHTTP error 12029)")) << sys.message;
    EXPECT_FALSE(sys.message.starts_with("WinHTTP error")) << sys.message;
  } else {
    EXPECT_FALSE(sys.message.empty());
  }
}

TEST(HttpProxyForTest, EnvironmentRules) {
  struct Case {
    const char* url;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://cdn.example.com/a.zip", {}, std::nullopt},
      {"https://cdn.example.com/a.zip", {{"HTTPS_PROXY", "http://p:8080"}}, "http://p:8080"},
      {"https://cdn.example.com/a.zip", {{"https_proxy", "p:3128"}}, "http://p:3128"},
      {"https://cdn.example.com/a.zip",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "http://upper:1"},
      // The scheme picks the variable.
      {"http://cdn.example.com/a.zip", {{"HTTPS_PROXY", "http://p:8080"}}, std::nullopt},
      {"http://cdn.example.com/a.zip", {{"HTTP_PROXY", "http://p:8080"}}, "http://p:8080"},
      {"http://cdn.example.com/a.zip", {{"http_proxy", "socks5://p:1080"}}, "socks5://p:1080"},
      // Loopback and localhost are always direct.
      {"https://localhost:8443/", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://127.0.0.9/", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      {"https://[::1]:443/", {{"HTTPS_PROXY", "http://p:1"}}, ""},
      // NO_PROXY: domains with their subdomains, leading dots and "*.", ports, IPs, CIDR, "*".
      {"https://cdn.example.com/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, ""},
      {"https://example.com/", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", " other.org , EXAMPLE.com "}}, ""},
      {"https://notexample.com/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://p:1"},
      {"https://a.example.com/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, ""},
      {"https://a.example.com/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, ""},
      {"https://example.com:8443/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}}, "http://p:1"},
      {"https://example.com/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:443"}}, ""},
      {"https://10.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"https://11.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p:1"},
      {"https://10.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.1.2.3"}}, ""},
      {"https://anything/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, ""},
      {"https://anything/", {{"HTTPS_PROXY", "  "}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto getenv = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(platform::HttpProxyFor(c.url, getenv), c.want) << c.url;
  }
}

TEST(HttpHeadersTest, LookupIgnoresCase) {
  platform::HttpHeaders h;
  h.Add("Content-Length", "12");
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  EXPECT_EQ(h.Get("CONTENT-length"), "12");
  EXPECT_EQ(h.Get("Location"), std::nullopt);
  EXPECT_TRUE(h.Has("SET-COOKIE"));
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

// Certificates come from a throwaway test CA (for localhost only) and from a CA that
// nothing trusts (for localhost and 127.0.0.1).
class HttpsTest : public HttpTest {
 protected:
  static std::string caFile() { return ktest::SourceFile("tests/support/tls/ca.pem"); }
  // Natively the test CA is trusted through CURL_CA_BUNDLE. The Windows backend trusts
  // the system store only: there the test CA counts only once it was imported into the
  // store of the Wine prefix (tests/support/tls/trust-in-wine.sh), which the run
  // announces with KORVEX_TEST_CA_IN_STORE=1.
  static bool caInWindowsStore() { return platform::GetEnv("KORVEX_TEST_CA_IN_STORE") == "1"; }
};

TEST_F(HttpsTest, CertificateFromAnUntrustedIssuerIsRefused) {
  ScopedEnv bundle("CURL_CA_BUNDLE", caFile()), file("SSL_CERT_FILE", std::nullopt);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    Trace t;
    auto r = platform::HttpSend(get(server_->TlsUrl(host, server_->untrustedPort(), "/data?size=10")), recorder(t));
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().stage, HttpStage::Send) << host;
    EXPECT_EQ(t.heads, 0) << host;
  }
}

TEST_F(HttpsTest, TestCaIsNotTrustedByDefault) {
  if (platform::kWindowsPaths && caInWindowsStore()) GTEST_SKIP() << "the test CA was imported into the store";
  ScopedEnv bundle("CURL_CA_BUNDLE", std::nullopt), file("SSL_CERT_FILE", std::nullopt);
  auto r = platform::HttpFetch(get(server_->TlsUrl("localhost", server_->tlsPort(), "/data?size=10")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpStage::Send);
}

TEST_F(HttpsTest, TrustedTestCa) {
  if (platform::kWindowsPaths && !caInWindowsStore()) {
    GTEST_SKIP() << "the test CA is not in the system store (see tests/support/tls/trust-in-wine.sh)";
  }
  ASSERT_FALSE(caFile().empty());
  ScopedEnv bundle("CURL_CA_BUNDLE", caFile());
  Trace t;
  auto ok = platform::HttpSend(
      get(server_->TlsUrl("localhost", server_->tlsPort(), "/redirect?to=/data%3Fsize%3D70000")), recorder(t));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(t.body, ktest::Pattern(70000));

  // Same server, same trusted CA, but the certificate does not name 127.0.0.1.
  auto mismatch = platform::HttpFetch(get(server_->TlsUrl("127.0.0.1", server_->tlsPort(), "/data?size=10")));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().stage, HttpStage::Send);
}

}  // namespace

namespace {

// The stall watch on a clock of its own: each case feeds (milliseconds since the start,
// bytes received in all) and expects the first cause it names, no earlier than notBefore.
struct StallCase {
  const char* name;
  std::vector<std::pair<int, std::int64_t>> steps;
  const char* cause;  // "" for none
  int notBefore = 0;  // ms
};

class StallWatchTest : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallWatchTest, NamesTheStall) {
  platform::http_internal::Hop hop;
  hop.no_data_limit = std::chrono::seconds(30);
  hop.min_bytes_per_second = 1024;
  hop.low_speed_window = std::chrono::seconds(60);
  const auto start = platform::http_internal::Clock::time_point() + std::chrono::hours(1);
  platform::http_internal::StallWatch watch(hop, start);
  std::optional<std::string> first;
  int firstAt = -1;
  for (const auto& [ms, bytes] : GetParam().steps) {
    auto cause = watch.Check(start + std::chrono::milliseconds(ms), bytes);
    if (cause && !first) {
      first = std::move(cause);
      firstAt = ms;
    }
  }
  if (*GetParam().cause == '\0') {
    EXPECT_EQ(first, std::nullopt);
  } else {
    EXPECT_EQ(first, std::string(GetParam().cause));
    EXPECT_GE(firstAt, GetParam().notBefore);
  }
}

// A byte every 5 s for a minute and more: (t, bytes) every second.
std::vector<std::pair<int, std::int64_t>> trickle(int seconds, int bytesEvery5s) {
  std::vector<std::pair<int, std::int64_t>> out;
  for (int s = 1; s <= seconds; ++s) out.emplace_back(s * 1000, static_cast<std::int64_t>(s / 5) * bytesEvery5s);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StallWatchTest,
    ::testing::Values(StallCase{"silence_just_short_of_the_limit", {{29999, 0}}, ""},
                      StallCase{"silence_from_the_start", {{29000, 0}, {30000, 0}}, "no data for 30 s", 30000},
                      StallCase{
                          "silence_mid_body", {{1000, 500000}, {20000, 900000}, {50000, 900000}}, "no data for 30 s"},
                      // 70,000 bytes in 61 s: above 1 KiB/s, however unevenly they came.
                      StallCase{"slow_but_enough", {{1000, 10000}, {29000, 40000}, {58000, 60000}, {61000, 70000}}, ""},
                      StallCase{"trickle_of_a_byte_every_5_s", trickle(61, 1), "below 1 KiB/s for 60 s", 60000},
                      // Fast first, then a trickle: the average slides, so the early bytes stop counting.
                      StallCase{"fast_start_then_a_trickle",
                                [] {
                                  auto steps = trickle(150, 1000);
                                  for (auto& [ms, bytes] : steps) bytes += 10'000'000;
                                  return steps;
                                }(),
                                "below 1 KiB/s for 60 s", 60000}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

// The backends end a hop that stalls as a lost connection (not a time-out), naming why.
TEST_F(HttpTest, StalledOrTricklingBodyFailsAsALostConnection) {
  struct Case {
    const char* path;
    const char* cause;
  };
  for (const Case& c : {Case{"/data?size=5000&length=10000&hang_ms=4000", "no data for 500 ms"},
                        Case{"/data?size=3000&chunk=200&trickle_ms=300", "below 1 KiB/s for 2 s"}}) {
    platform::HttpRequest request = get(url(c.path));
    request.timeout = std::chrono::seconds(20);
    request.no_data_limit = std::chrono::milliseconds(500);
    request.min_bytes_per_second = 1024;
    request.low_speed_window = std::chrono::seconds(2);
    Trace t;
    auto r = platform::HttpSend(request, recorder(t));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().stage, HttpStage::Body) << c.path;
    EXPECT_EQ(r.error().failure, platform::HttpFailure::Other) << c.path;
    EXPECT_EQ(r.error().sys.message, c.cause) << c.path;
  }
}

TEST_F(HttpsTest, RedirectFromHttpsToPlainHttpIsRefused) {
  if (platform::kWindowsPaths && !caInWindowsStore()) GTEST_SKIP() << "the test CA is not in the system store";
  ScopedEnv bundle("CURL_CA_BUNDLE", caFile()), file("SSL_CERT_FILE", std::nullopt);
  const std::string plain = server_->Url("/data?size=10");
  std::string escaped;
  for (char ch : plain) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      escaped += ch;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      escaped += '%';
      escaped += kHex[static_cast<unsigned char>(ch) >> 4];
      escaped += kHex[ch & 0x0f];
    }
  }
  Trace t;
  auto r =
      platform::HttpSend(get(server_->TlsUrl("localhost", server_->tlsPort(), "/redirect?to=" + escaped)), recorder(t));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpStage::Send);
  EXPECT_EQ(r.error().failure, HttpFailure::RefusedRedirect);
  EXPECT_EQ(r.error().sys.message, "refused redirect from https to plain http: " + plain);
  EXPECT_EQ(t.heads, 0);
  // Staying on https is followed as always.
  auto ok = platform::HttpFetch(
      get(server_->TlsUrl("localhost", server_->tlsPort(), "/redirect?abs=1&to=%2Fdata%3Fsize%3D10")));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->body.size(), 10u);
}
