// The setup name and the tenant file.
//
// The product is downloaded as korvex-setup-SLUG_REFERRER (plus a browser copy number
// and an extension), naming the tenant's host (the slug) and the user who referred the
// download. The updater finds that name on its own directory or one above it and keeps
// it in tenant.json in the install directory, so every later run talks to that tenant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "er/er.h"

namespace desktop {

inline constexpr std::string_view kTenantFileName = "tenant.json";
inline constexpr std::string_view kSetupPrefix = "korvex-setup";

// The content of tenant.json. Empty fields are omitted from the file. The records here keep the
// product's shared design names for their members.
struct TenantFile {
  std::string TenantHost;  // a valid slug, lower case
  std::string ReferrerId;  // 36 of "0-9a-f-", lower case
};

// What a setup name carries; both empty when the name is not a setup name.
struct SetupName {
  std::string Slug;
  std::string ReferrerId;
};

// Parses the last path element of name (trimmed) as korvex-setup[-SLUG][_REFERRER],
// after removing the extension (from the last '.') and a browser copy number. An
// invalid slug or referrer is dropped on its own.
SetupName ParseSetupFilename(std::string_view name);
// <install>\tenant.json.
std::string TenantFilePath(const std::string& installDir);
// The tenant file, normalised; nothing when it is missing, unreadable, undecodable or
// holds no valid value.
std::optional<TenantFile> ReadTenantFile(const std::string& installDir);
// The file's bytes: compact JSON, tenantHost then referrerId, empty ones omitted, one
// line feed. The fields are written as given.
std::string EncodeTenantFile(const TenantFile& file);
// Normalises both fields; writes the file (temporary file, then rename), or deletes it
// when neither field is valid (a missing file is then success). File-system errors
// are returned unchanged.
er::Error WriteTenantFile(const std::string& installDir, TenantFile file);

// Records the setup name found on the running program's directory or one of the seven
// above it, unless the install directory already has a tenant file (usable or not).
// Best effort and silent: a failed write leaves no file, so the next run tries again.
void AbsorbSetupFilename(const std::string& installDir);
}  // namespace desktop
