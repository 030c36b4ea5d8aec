/*
 * Checks how the service URL, tenant host and web URL are chosen from built-in defaults, a tenant
 * file in the install directory and a cloud file in the workspace, and which web links follow from
 * them. The fixture tests write real JSON into a temporary directory and pass both directories to
 * loadConfigFrom, where an empty path switches that source off. The later tests need no files:
 * they build Config values directly, so the link methods see raw, untrimmed fields that loading
 * would have cleaned.
 */
#include "auth/config_internal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/path.h"
#include "desktop/install/setup_name_internal.h"
#include "test_util.h"
#include "workspace/paths.h"

namespace auth {
namespace {

// Holds only characters that query escaping leaves alone, so the referral link test can expect it
// verbatim.
const std::string kRef = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";

// A workspace root and an install directory in a temporary directory.
class AuthConfigTest : public ::testing::Test {
 protected:
  std::string root() const { return tmp_ / "workspace"; }
  std::string install() const { return tmp_ / "install"; }
  // Only the install directory is created. The workspace does not exist until writeCloud runs, so
  // BuiltInDefaults also covers a root that is not on disk.
  void SetUp() override { ASSERT_TRUE(platform::MkdirAll(install())); }
  void writeCloud(const std::string& json) {
    ktest::writeFile(base::path::Join(workspace::MetaDir(root()), "cloud.json"), json);
  }
  // Precedence calls this several times in one test and depends on each call replacing the earlier
  // content.
  void writeTenant(const std::string& json) { ktest::writeFile(desktop::TenantFilePath(install()), json); }

  ktest::TempDir tmp_{"cfg"};
};

TEST_F(AuthConfigTest, BuiltInDefaults) {
  const Config c = loadConfigFrom("", "");
  EXPECT_EQ(c.BaseUrl, DefaultBaseUrl());
  EXPECT_EQ(c.TenantHost, DefaultTenantHost());
  // The web URL has no built-in value, and Configured() holds without it.
  EXPECT_EQ(c.WebBaseUrl, "");
  EXPECT_TRUE(c.Configured());
  EXPECT_TRUE(DefaultBaseUrl().starts_with("https://"));
  EXPECT_FALSE(DefaultBaseUrl().ends_with("/"));
  EXPECT_EQ(DefaultTenantHost(), desktop::normalizeSetupSlug(DefaultTenantHost())) << "a lower-case host name";
  // Empty directories and a workspace without files change nothing.
  const Config same = loadConfigFrom(root(), install());
  EXPECT_EQ(same.BaseUrl, c.BaseUrl);
  EXPECT_EQ(same.TenantHost, c.TenantHost);
  EXPECT_EQ(same.WebBaseUrl, c.WebBaseUrl);
}

TEST_F(AuthConfigTest, Precedence) {
  // The raw strings are cut inside the JSON quotes: the first ends with the quote that opens the
  // referrerId value, the last starts with the one that closes it.
  writeTenant(R"({"tenantHost":"Tenant.Example","referrerId":")" + kRef + R"("})");
  EXPECT_EQ(loadConfigFrom("", install()).TenantHost, "tenant.example");
  EXPECT_EQ(loadConfigFrom(root(), "").TenantHost, DefaultTenantHost()) << "no install directory, no tenant file";

  writeCloud(R"({"tenantHost":"  Cloud.Example  "})");
  Config c = loadConfigFrom(root(), install());
  EXPECT_EQ(c.TenantHost, "cloud.example") << "the cloud file wins over the tenant file";
  EXPECT_EQ(c.BaseUrl, DefaultBaseUrl());

  // Both values are blank only after cleaning: the spaces are trimmed away and "/" loses its one
  // slash. Each field then falls back separately, the host to the tenant file and the URL to the
  // default.
  writeCloud(R"({"tenantHost":"   ","apiBaseUrl":"/"})");
  c = loadConfigFrom(root(), install());
  EXPECT_EQ(c.TenantHost, "tenant.example") << "blank values override nothing";
  EXPECT_EQ(c.BaseUrl, DefaultBaseUrl());

  // A tenant file with a referrer only leaves the default host.
  writeTenant(R"({"referrerId":")" + kRef + R"("})");
  // The empty root keeps the cloud.json written above out of the result.
  EXPECT_EQ(loadConfigFrom("", install()).TenantHost, DefaultTenantHost());
  // The empty label between the two dots makes the host invalid, and an invalid tenant host counts
  // as none.
  writeTenant(R"({"tenantHost":"bad..host"})");
  EXPECT_EQ(loadConfigFrom("", install()).TenantHost, DefaultTenantHost());
}

TEST_F(AuthConfigTest, CloudFileValuesAreNormalised) {
  // Keys match in any case and unknown keys are skipped, even with nested values. Spaces must go
  // before slashes: "/v1/// " ends in a space, so stripping slashes first would remove nothing.
  writeCloud(R"({"apiBaseUrl":"  https://api.other.example/v1/// ","TENANTHOST":" Not_A.Slug ",)"
             R"("webBaseUrl":"http://web.example:8080//","unknown":{"x":[1]}})");
  auto f = readCloudFile(root());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ApiBaseUrl, "https://api.other.example/v1");
  EXPECT_EQ(f->TenantHost, "not_a.slug") << "the slug rules do not apply here";
  EXPECT_EQ(f->WebBaseUrl, "http://web.example:8080");
  const Config c = loadConfigFrom(root(), "");
  EXPECT_EQ(c.BaseUrl, "https://api.other.example/v1");
  EXPECT_EQ(c.TenantHost, "not_a.slug");
  EXPECT_EQ(c.WebBaseUrl, "http://web.example:8080");
  // LoadConfig finds the same: the cloud file overrides every field, wherever the
  // install directory is.
  const Config loaded = LoadConfig(root());
  EXPECT_EQ(loaded.BaseUrl, c.BaseUrl);
  EXPECT_EQ(loaded.TenantHost, c.TenantHost);
  EXPECT_EQ(loaded.WebBaseUrl, c.WebBaseUrl);
}

TEST_F(AuthConfigTest, BrokenCloudFileIsIgnoredAsAWhole) {
  writeTenant(R"({"tenantHost":"tenant.example"})");
  // In order: a missing closing brace, a number where a string belongs, an array at the top level,
  // and a byte order mark before valid JSON. The first two carry a usable apiBaseUrl, which must
  // be dropped too, so no half-read file reaches the result. The tenant file still applies.
  for (const char* json : {R"({"apiBaseUrl":"https://x.example","tenantHost":"cloud.example")",
                           R"({"apiBaseUrl":"https://x.example","tenantHost":5})", R"(["https://x.example"])",
                           "\xEF\xBB\xBF{\"apiBaseUrl\":\"https://x.example\"}"}) {
    SCOPED_TRACE(json);
    writeCloud(json);
    EXPECT_FALSE(readCloudFile(root()));
    const Config c = loadConfigFrom(root(), install());
    EXPECT_EQ(c.BaseUrl, DefaultBaseUrl());
    EXPECT_EQ(c.TenantHost, "tenant.example");
  }
  EXPECT_FALSE(readCloudFile(tmp_ / "no-workspace"));
}

TEST(AuthConfig, Configured) {
  // The outer parentheses are needed because the macro would otherwise split its argument at the
  // commas inside the braces.
  EXPECT_TRUE((Config{"https://a", "t", ""}).Configured());
  EXPECT_FALSE((Config{"", "t", ""}).Configured());
  EXPECT_FALSE((Config{"https://a", "", ""}).Configured());
}

TEST(AuthConfig, IsLoopbackHttpBase) {
  const std::vector<std::pair<std::string, bool>> table = {
      {"http://localhost", true},
      {"http://LocalHost:8080/api", true},
      {"  https://localhost:443  ", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:9000/", true},
      {"https://127.200.1.1", true},
      {"http://[::1]:8080", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://[::ffff:127.0.0.1]:1", true},
      {"http://[::FFFF:7F00:1]", true},
      {"ftp://user@127.0.0.1/", true},  // the scheme does not matter
      {"//localhost/x", true},
      {"http://128.0.0.1", false},
      {"http://10.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:10.0.0.1]", false},
      {"http://[fe80::1%25lo]", false},
      {"http://localhost.", false},
      {"http://localhost.example", false},
      {"http://127.0.0.1.example", false},
      {"http://127.1", false},
      {"https://api.example.com", false},
      {"localhost:8080", false},  // no "//": no host
      {"127.0.0.1:8080", false},  // not a URL at all
      {"localhost", false},
      {"", false},
      {"http://", false},
      {"http://local host", false},
  };
  for (const auto& [raw, want] : table) EXPECT_EQ(isLoopbackHttpBase(raw), want) << raw;
}

// The order is: a non-blank WebBaseUrl, then the local origin if BaseUrl is loopback, then the
// tenant host, then the default host. "  /  " counts as blank, and "localhost:8080" has no host,
// so it gets the tenant's origin.
TEST(AuthConfig, WebOrigin) {
  struct Case {
    Config c;
    std::string want;
  };
  // The port is fixed and does not follow the one in BaseUrl: 8080 and 1234 both lead here.
  const std::string local = "http://127.0.0.1:3000";
  const std::vector<Case> table = {
      {{"http://localhost:8080", "t.example", ""}, local},
      {{"http://127.0.0.1:1234/api", "t.example", ""}, local},
      {{"https://[::1]", "", ""}, local},
      {{"http://localhost", "t.example", " https://web.example/// "}, "https://web.example"},
      {{"https://api.example.com", "t.example", "https://web.example"}, "https://web.example"},
      {{"https://api.example.com", " t.example ", ""}, "https://t.example"},
      {{"https://api.example.com", "", ""}, "https://" + DefaultTenantHost()},
      {{"https://api.example.com", "   ", "  /  "}, "https://" + DefaultTenantHost()},
      {{"localhost:8080", "t.example", ""}, "https://t.example"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.c.BaseUrl + " | " + c.c.TenantHost + " | " + c.c.WebBaseUrl);
    EXPECT_EQ(c.c.WebOrigin(), c.want);
  }
}

TEST(AuthConfig, DownloadPageOriginAndReferralLink) {
  const std::vector<std::string> own = ProductWebHosts();
  // Must be an ASSERT, since the lines below index up to own[2].
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[1], "www." + own[0]);
  EXPECT_EQ(own[2], DefaultTenantHost());
  EXPECT_EQ(ProductDownloadOrigin(), "https://" + own[0]);

  std::string upperDomain = own[0];
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF.
  for (char& ch : upperDomain) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Blank hosts and the product's own hosts all lead to one download origin, compared after
  // trimming and without regard to case.
  for (const std::string& host :
       {std::string(), std::string("  "), DefaultTenantHost(), upperDomain, " " + own[1] + " "}) {
    EXPECT_EQ((Config{"https://a", host, ""}).DownloadPageOrigin(), ProductDownloadOrigin()) << host;
  }
  EXPECT_EQ((Config{"https://a", " Acme.Example ", ""}).DownloadPageOrigin(), "https://acme.example");
  // Own hosts match as a whole, not by suffix, so a subdomain keeps its own origin.
  EXPECT_EQ((Config{"https://a", "sub." + own[0], ""}).DownloadPageOrigin(), "https://sub." + own[0]);

  const Config tenant{"https://a", "acme.example", ""};
  // The referrer is trimmed, then escaped: the space becomes "+", "&" becomes %26 and "=" becomes
  // %3D. Unescaped, "&x=1" would read as a second query parameter.
  EXPECT_EQ(tenant.ReferralDownloadLink("  user id&x=1  "), "https://acme.example/?ref=user+id%26x%3D1");
  EXPECT_EQ((Config{"https://a", "", ""}).ReferralDownloadLink(kRef), ProductDownloadOrigin() + "/?ref=" + kRef);
  // An empty referrer keeps the bare "?ref=" instead of dropping the query.
  EXPECT_EQ(tenant.ReferralDownloadLink(""), "https://acme.example/?ref=");
}

}  // namespace
}  // namespace auth
