// The setup-name and tenant-file module's internals: the validation and decoding steps
// behind ParseSetupFilename, ReadTenantFile and AbsorbSetupFilename, for the module and
// its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/install/setup_name.h"

namespace desktop {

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
