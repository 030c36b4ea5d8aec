// The setup name and the tenant file, for the module and its tests: the parser of setup names,
// the tenant file's name, bytes and writer, and the validation and decoding steps behind
// ReadTenantFile and AbsorbSetupFilename.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/install/setup_name.h"
#include "er/er.h"

namespace desktop {

inline constexpr std::string_view kTenantFileName = "tenant.json";
inline constexpr std::string_view kSetupPrefix = "korvex-setup";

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
// The file's bytes: compact JSON, tenantHost then referrerId, empty ones omitted, one
// line feed. The fields are written as given.
std::string EncodeTenantFile(const TenantFile& file);
// Normalises both fields; writes the file (temporary file, then rename), or deletes it
// when neither field is valid (a missing file is then success). File-system errors
// are returned unchanged.
er::Error WriteTenantFile(const std::string& installDir, TenantFile file);

// stem without a trailing " (N)" whose parentheses hold decimal digits only (Unicode
// decimal digits beyond U+00FF count too); stem itself otherwise.
std::string stripBrowserCopySuffix(std::string_view stem);
// The slug trimmed and lower-cased when valid; empty otherwise.
std::string normalizeSetupSlug(std::string_view slug);
// 1..253 bytes of "a-z0-9.-", no "..", neither starting nor ending with '.' or '-'.
bool validSetupSlug(std::string_view slug);
// The id trimmed and lower-cased when valid; empty otherwise.
std::string normalizeSetupReferrer(std::string_view id);
// Exactly 36 bytes of "0-9a-f-".
bool validSetupReferrer(std::string_view id);

// The tenant file's bytes as ReadTenantFile interprets them.
std::optional<TenantFile> parseTenantFile(std::string_view raw);
// The file's bytes as UTF-8: a UTF-8 byte-order mark is dropped; UTF-16LE (with the
// mark FF FE, or starting with "{" 00) is converted. Big-endian files are not detected.
std::string decodeTenantJson(std::string_view raw);
// The search of AbsorbSetupFilename for a given program path (links already resolved).
void absorbSetupFilenameFromPath(const std::string& installDir, const std::string& exePath);

}  // namespace desktop
