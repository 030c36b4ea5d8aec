// The programs' log set-up: one size-rolled file <install>\log\<name>.log at info level.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

// Sets up the default logger for the program called name and returns the full path of
// its log file, or "" when the log directory cannot be used (the log then goes to the
// console).
std::string InitShellLog(std::string_view name, const std::string& installDir);

}  // namespace desktop
