#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace url = base::url;

struct UrlCase {
  const char* in;
  bool ok;
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
};

TEST(BaseUrl, ParseTable) {
  const std::vector<UrlCase> table = {
      // in                                    ok     scheme   host            port     path        query
      {"https://api.example.com", true, "https", "api.example.com", "", "", ""},
      {"HTTPS://API.Example.com/", true, "https", "API.Example.com", "", "/", ""},
      {"http://localhost:8080/v1/app?x=1#top", true, "http", "localhost", "8080", "/v1/app", "x=1"},
      {"http://user:pw@127.0.0.1:3000", true, "http", "127.0.0.1", "3000", "", ""},
      {"http://a@b@host/", true, "http", "host", "", "/", ""},
      {"http://[::1]:8443/x", true, "http", "::1", "8443", "/x", ""},
      {"http://[fe80::1%25eth0]/", true, "http", "fe80::1%25eth0", "", "/", ""},
      {"http://host:/p", true, "http", "host", "", "/p", ""},
      {"//cdn.example.com/a", true, "", "cdn.example.com", "", "/a", ""},
      {"file:///C:/x", true, "file", "", "", "/C:/x", ""},
      {"http://\xe6\xb5\x8b\xe8\xaf\x95.example/", true, "http", "\xe6\xb5\x8b\xe8\xaf\x95.example", "", "/", ""},
      {"localhost:8080", true, "localhost", "", "", "8080", ""},  // opaque: no authority
      {"a/b:c", true, "", "", "", "a/b:c", ""},
      {"", true, "", "", "", "", ""},
      {"127.0.0.1:8080", false, "", "", "", "", ""},
      {"http://exa mple.com/", false, "", "", "", "", ""},
      {"http://host%41.com/", false, "", "", "", "", ""},
      {"http://host:80a/", false, "", "", "", "", ""},
      {"http://host:65536/", false, "", "", "", "", ""},
      {"http://host:123456/", false, "", "", "", "", ""},
      {"http://[::1/", false, "", "", "", "", ""},
      {"http://[::1]x/", false, "", "", "", "", ""},
      {"http://[127.0.0.1]/", false, "", "", "", "", ""},
      {"http://[::g]/", false, "", "", "", "", ""},
      {"http://[fe80::1%eth0]/", false, "", "", "", "", ""},
      {"http://::1/", false, "", "", "", "", ""},
      {"http://us er@host/", false, "", "", "", "", ""},
      {"http://host/\npath", false, "", "", "", "", ""},
      {"http://ho\x7fst/", false, "", "", "", "", ""},
  };
  for (const UrlCase& c : table) {
    SCOPED_TRACE(c.in);
    auto u = url::Parse(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error());
    if (!u) {
      EXPECT_FALSE(u.error().empty());
      continue;
    }
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
  }
}

TEST(BaseUrl, AuthorityPartsAndFragment) {
  auto u = url::Parse("https://me:secret@h.example:1/p/q?a=b?c#frag?x");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->has_authority);
  EXPECT_EQ(u->userinfo, "me:secret");
  EXPECT_EQ(u->query, "a=b?c");
  EXPECT_EQ(u->fragment, "frag?x");
  auto opaque = url::Parse("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->has_authority);
  EXPECT_EQ(opaque->host, "");
  EXPECT_EQ(opaque->path, "someone@example.com");
}

// The HTTP layer reads the scheme of a redirect's Location and of a proxy setting with it.
TEST(BaseUrl, SchemeLength) {
  const std::vector<std::pair<std::string, std::size_t>> table = {
      {"https://x", 5}, {"a+b-c.9:rest", 7}, {"h:", 1},   {"", 0},     {":x", 0},
      {"9http://x", 0}, {"ht tp://x", 0},    {"http", 0}, {"/a:b", 0}, {"h\xc3\xa9:x", 0},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(url::SchemeLength(in), want) << in;
}

TEST(BaseUrl, QueryEscape) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b&c=d", "a+b%26c%3Dd"},
      {"+/%?#", "%2B%2F%25%3F%23"},
      {std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
      {"\xe6\xb5\x8b", "%E6%B5%8B"},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(url::QueryEscape(in), want) << in;
}

struct IpCase {
  const char* in;
  bool ok;
  bool loopback;
};

TEST(BaseUrl, ParseIPAndLoopback) {
  const std::vector<IpCase> table = {
      {"127.0.0.1", true, true},
      {"127.255.255.254", true, true},
      {"127.1.2.3", true, true},
      {"128.0.0.1", true, false},
      {"126.255.255.255", true, false},
      {"0.0.0.0", true, false},
      {"10.0.0.1", true, false},
      {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"::FFFF:7f00:1", true, true},
      {"0:0:0:0:0:ffff:127.9.9.9", true, true},
      {"::ffff:10.0.0.1", true, false},
      {"::127.0.0.1", true, false},  // IPv4-compatible, not mapped
      {"::", true, false},
      {"::2", true, false},
      {"1::", true, false},
      {"fe80::1", true, false},
      {"1:2:3:4:5:6:7:8", true, false},
      {"1:2:3:4:5:6:7::", true, false},
      {"1:2:3:4:5:6:1.2.3.4", true, false},
      {"", false, false},
      {"127.0.0", false, false},
      {"127.0.0.1.", false, false},
      {"127.0.0.256", false, false},
      {"127.00.0.1", false, false},
      {"0127.0.0.1", false, false},
      {"127.1", false, false},
      {"localhost", false, false},
      {":::1", false, false},
      {"1:::1", false, false},
      {"::1::", false, false},
      {"1::2::3", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1:2:3:4:5:6:7:8::", false, false},
      {"1::2:3:4:5:6:7:8", false, false},
      {"12345::1", false, false},
      {"1:", false, false},
      {":1", false, false},
      {"1:2:3:4:5:6:7:1.2.3.4", false, false},
      {"1:2:3:4:5:1.2.3.4", false, false},
      {"::1.2.3", false, false},
      {"fe80::1%eth0", false, false},
  };
  for (const IpCase& c : table) {
    SCOPED_TRACE(c.in);
    auto ip = url::ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (ip) {
      EXPECT_EQ(url::IsLoopback(*ip), c.loopback);
    }
  }
}

TEST(BaseUrl, ParseIPBytes) {
  EXPECT_EQ(url::ParseIP("1.2.3.4"), (url::IpBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
  EXPECT_EQ(url::ParseIP("2001:db8::ff00:42:8329"),
            (url::IpBytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0x00, 0x42, 0x83, 0x29}));
  EXPECT_EQ(url::ParseIP("1::2:3"), (url::IpBytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3}));
  EXPECT_EQ(url::ParseIP("::ffff:1.2.3.4"), url::ParseIP("1.2.3.4"));
}

}  // namespace
