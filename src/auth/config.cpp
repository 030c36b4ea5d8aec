/*
 * Builds the cloud settings in layers, where a later source replaces just the fields it fills in,
 * and derives web addresses from the result. LoadConfig finds the install directory and passes it
 * to loadConfigFrom, which merges the sources and normalises once at the end. The Config methods
 * work from the merged fields on each call and read no files, so a changed cloud.json shows up
 * only in a Config loaded afterwards.
 */
#include "auth/config.h"
#include "auth/config_internal.h"

#include <algorithm>

#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "base/url.h"
#include "desktop/install/launch.h"
#include "desktop/install/setup_name.h"
#include "platform/fs.h"
#include "workspace/paths.h"

// The built-in values come from the build (src/auth/CMakeLists.txt).
#if !defined(KORVEX_DEFAULT_API_BASE) || !defined(KORVEX_DEFAULT_TENANT_HOST) || !defined(KORVEX_DEFAULT_WEB_DOMAIN)
#error "KORVEX_DEFAULT_API_BASE, KORVEX_DEFAULT_TENANT_HOST and KORVEX_DEFAULT_WEB_DOMAIN must be defined"
#endif

namespace auth {
namespace {

constexpr std::string_view kCloudFileName = "cloud.json";
// Where the web front end runs during local development.
constexpr std::string_view kLocalWebOrigin = "http://127.0.0.1:3000";

// Trimmed, then every trailing '/' removed.
std::string normalizeUrl(std::string_view s) {
  std::string_view v = base::TrimSpace(s);
  while (v.ends_with('/')) v.remove_suffix(1);
  return std::string(v);
}

std::string normalizeHost(std::string_view s) { return base::ToLowerAscii(base::TrimSpace(s)); }

std::string webDomain() { return normalizeHost(KORVEX_DEFAULT_WEB_DOMAIN); }

}  // namespace

std::string DefaultBaseUrl() { return base::Trimmed(KORVEX_DEFAULT_API_BASE); }
std::string DefaultTenantHost() { return normalizeHost(KORVEX_DEFAULT_TENANT_HOST); }
std::string ProductDownloadOrigin() { return "https://" + webDomain(); }
std::vector<std::string> ProductWebHosts() { return {webDomain(), "www." + webDomain(), DefaultTenantHost()}; }

bool Config::Configured() const { return !BaseUrl.empty() && !TenantHost.empty(); }

std::string Config::WebOrigin() const {
  // Normalised again because Config is a plain struct that can be filled without loadConfigFrom; a
  // blank or "/" value falls through to the next choice.
  if (std::string web = normalizeUrl(WebBaseUrl); !web.empty()) return web;
  if (isLoopbackHttpBase(BaseUrl)) return std::string(kLocalWebOrigin);
  std::string host = base::Trimmed(TenantHost);
  if (host.empty()) host = DefaultTenantHost();
  return "https://" + host;
}

std::string Config::DownloadPageOrigin() const {
  const std::string host = normalizeHost(TenantHost);
  const auto own = ProductWebHosts();
  // The match is exact on the whole string, which works because both sides went through
  // normalizeHost; a host written with a port does not match.
  if (host.empty() || std::find(own.begin(), own.end(), host) != own.end()) return ProductDownloadOrigin();
  return "https://" + host;
}

std::string Config::ReferralDownloadLink(std::string_view userId) const {
  return DownloadPageOrigin() + "/?ref=" + base::url::QueryEscape(base::TrimSpace(userId));
}

bool isLoopbackHttpBase(std::string_view raw) {
  auto u = base::url::Parse(base::TrimSpace(raw));
  if (!u || u->host.empty()) return false;
  std::string host = base::ToLowerAscii(u->host);
  if (host == "localhost") return true;
  // A zone ("fe80::1%25eth0") makes no address here.
  auto ip = base::url::ParseIP(host);
  // The first test keeps a host name that is no IP address from dereferencing an empty optional.
  return ip && base::url::IsLoopback(*ip);
}

std::optional<cloudFile> readCloudFile(const std::string& workspaceRoot) {
  auto bytes = platform::ReadFile(base::path::Join(workspace::MetaDir(workspaceRoot), kCloudFileName));
  if (!bytes) return std::nullopt;
  auto doc = base::json::Reader::Parse(*bytes);
  if (!doc) return std::nullopt;
  cloudFile f;
  doc->String("apiBaseUrl", &f.ApiBaseUrl);
  doc->String("tenantHost", &f.TenantHost);
  doc->String("webBaseUrl", &f.WebBaseUrl);
  // Checked once after the three reads: an error noted in one of them drops the whole file, so
  // half-read settings are never merged.
  if (!doc->ok()) return std::nullopt;
  f.ApiBaseUrl = normalizeUrl(f.ApiBaseUrl);
  f.TenantHost = normalizeHost(f.TenantHost);
  f.WebBaseUrl = normalizeUrl(f.WebBaseUrl);
  return f;
}

Config loadConfigFrom(const std::string& workspaceRoot, const std::string& installDir) {
  Config c{KORVEX_DEFAULT_API_BASE, KORVEX_DEFAULT_TENANT_HOST, ""};
  if (!installDir.empty()) {
    // Has to run before ReadTenantFile, so that a tenant taken from the setup name is already
    // there to be read.
    desktop::AbsorbSetupFilename(installDir);
    if (auto tenant = desktop::ReadTenantFile(installDir); tenant && !tenant->TenantHost.empty()) {
      c.TenantHost = tenant->TenantHost;
    }
  }
  if (!workspaceRoot.empty()) {
    if (auto cloud = readCloudFile(workspaceRoot)) {
      // An empty member keeps the earlier layer's value: a cloud.json with only tenantHost leaves
      // BaseUrl as built in.
      if (!cloud->ApiBaseUrl.empty()) c.BaseUrl = cloud->ApiBaseUrl;
      if (!cloud->TenantHost.empty()) c.TenantHost = cloud->TenantHost;
      if (!cloud->WebBaseUrl.empty()) c.WebBaseUrl = cloud->WebBaseUrl;
    }
  }
  // The built-in values and the tenant file's host arrive here raw, so the normal form the Config
  // fields promise is established at this point.
  c.BaseUrl = normalizeUrl(c.BaseUrl);
  c.WebBaseUrl = normalizeUrl(c.WebBaseUrl);
  c.TenantHost = normalizeHost(c.TenantHost);
  return c;
}

Config LoadConfig(const std::string& workspaceRoot) {
  // No install directory becomes an empty string, which makes loadConfigFrom skip the tenant file.
  return loadConfigFrom(workspaceRoot, desktop::DiscoverInstallDir().value_or(std::string()));
}

}  // namespace auth
