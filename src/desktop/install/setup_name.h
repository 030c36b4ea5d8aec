// The setup name and the tenant file.
//
// The product is downloaded as korvex-setup-SLUG_REFERRER (plus a browser copy number
// and an extension), naming the tenant's host (the slug) and the user who referred the
// download. The updater finds that name on its own directory or one above it and keeps
// it in tenant.json in the install directory, so every later run talks to that tenant.
#pragma once

#include <optional>
#include <string>

namespace desktop {

// The content of tenant.json. Empty fields are omitted from the file. The records here keep the
// product's shared design names for their members.
struct TenantFile {
  std::string TenantHost;  // a valid slug, lower case
  std::string ReferrerId;  // 36 of "0-9a-f-", lower case
};

// The tenant file, normalised; nothing when it is missing, unreadable, undecodable or
// holds no valid value.
std::optional<TenantFile> ReadTenantFile(const std::string& installDir);

// Records the setup name found on the running program's directory or one of the seven
// above it, unless the install directory already has a tenant file (usable or not).
// Best effort and silent: a failed write leaves no file, so the next run tries again.
void AbsorbSetupFilename(const std::string& installDir);

}  // namespace desktop
