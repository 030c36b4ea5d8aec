// The programs' log set-up: one size-rolled file <install>\log\<name>.log at info level.
#pragma once

#include <string>
#include <string_view>

#include "er/er.h"

namespace desktop {

// The programs' own log limits (without the k prefix: the product's shared design names).
inline constexpr int shellLogMaxSizeMB = 20;
inline constexpr int shellLogMaxBackups = 5;

// Sets up the default logger for the program called name and returns the full path of
// its log file, or "" when the log directory cannot be used (the log then goes to the
// console).
std::string InitShellLog(std::string_view name, const std::string& installDir);
// <install>\log, created and proven writable.
er::Result<std::string> ResolveWritableLogDir(const std::string& installDir);
// Keeps only A-Z a-z 0-9 '-' '_'; "shell" when nothing is left.
std::string sanitizeShellLogName(std::string_view name);

}  // namespace desktop
