// Cloud configuration: the API base address, the tenant host every request names and
// the web front end's origin. Built-in values are compiled in; the install directory's
// tenant file and the workspace's .korvex/cloud.json override them, in that order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

// Members keep the product's shared design names.
struct Config {
  std::string BaseUrl;     // no surrounding white space, no trailing '/'
  std::string TenantHost;  // lower case, no surrounding white space
  std::string WebBaseUrl;  // explicit web front-end origin; may be empty

  // Both BaseUrl and TenantHost are set.
  bool Configured() const;
  // WebBaseUrl when set; the local front end "http://127.0.0.1:3000" when BaseUrl is
  // on this machine; otherwise "https://" and the tenant host (or the default one).
  std::string WebOrigin() const;
  // The product's download page for its own hosts (or no tenant); the tenant's
  // origin otherwise.
  std::string DownloadPageOrigin() const;
  // DownloadPageOrigin() + "/?ref=" + the trimmed, query-escaped user id.
  std::string ReferralDownloadLink(std::string_view userId) const;
};

// Built-in values (build-time settings), trimmed; the host names lower-cased.
std::string DefaultBaseUrl();
std::string DefaultTenantHost();
// "https://" followed by the product's web domain.
std::string ProductDownloadOrigin();
// The web domain, "www." + the web domain, and the default tenant host.
std::vector<std::string> ProductWebHosts();

// Defaults, then the tenant file of the discovered install directory (after absorbing
// a setup name into it), then cloud.json of workspaceRoot (may be empty). Never fails
// and logs nothing: missing or broken files are skipped.
Config LoadConfig(const std::string& workspaceRoot);
}  // namespace auth
