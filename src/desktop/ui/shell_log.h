// The programs' log set-up: one size-rolled file <install>\log\<name>.log at info level.
#pragma once

#include <string>
#include <string_view>

namespace desktop {

// Sets up the default logger for the program called name and returns the full path of
// its log file. When installDir cannot hold the log, the file is <temp>\Korvex\log\<name>.log
// in the user's temporary directory (with a warning naming why); "" when that cannot be used
// either (the log then goes to the console).
std::string InitShellLog(std::string_view name, const std::string& installDir);

}  // namespace desktop
