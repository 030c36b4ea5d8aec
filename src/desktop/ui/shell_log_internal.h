// The programs' log set-up, for the module and its tests: the limits, the log directory and
// the file name.
#pragma once

#include <string>
#include <string_view>

#include "desktop/ui/shell_log.h"
#include "er/er.h"

namespace desktop {

// The programs' own log limits (without the k prefix: the product's shared design names).
inline constexpr int shellLogMaxSizeMB = 20;
inline constexpr int shellLogMaxBackups = 5;
// The directory under the user's temporary directory that holds the log when the install
// directory cannot (its log folder then is <temp>\Korvex\log).
inline constexpr char kFallbackLogRoot[] = "Korvex";

// <install>\log, created and proven writable.
er::Result<std::string> ResolveWritableLogDir(const std::string& installDir);
// Keeps only A-Z a-z 0-9 '-' '_'; "shell" when nothing is left.
std::string sanitizeShellLogName(std::string_view name);

}  // namespace desktop
