// The steps of LoadConfig, for the module and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/config.h"

namespace auth {

// The contents of <workspace>/.korvex/cloud.json, normalised like Config. (cloudFile and its
// members: the product's shared design names.)
struct cloudFile {
  std::string ApiBaseUrl;
  std::string TenantHost;
  std::string WebBaseUrl;
};

// LoadConfig with the install directory given (empty: none found).
Config loadConfigFrom(const std::string& workspaceRoot, const std::string& installDir);
// cloud.json of workspaceRoot; nothing when it cannot be read or decoded.
std::optional<cloudFile> readCloudFile(const std::string& workspaceRoot);
// raw (trimmed) parses as a URL whose host, without port and brackets, is "localhost"
// (any case) or a loopback address (127.0.0.0/8, ::1, IPv4-mapped forms). The scheme
// does not matter; "host:port" without "//" has no host.
bool isLoopbackHttpBase(std::string_view raw);

}  // namespace auth
