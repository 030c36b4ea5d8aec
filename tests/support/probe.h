// What fake_app can tell about the way it was started, per platform.
#pragma once

#include <optional>
#include <string>

namespace ktest {

// What standard stream fd (0, 1, 2) is connected to: "null" (the null device), "none"
// (no stream at all), "console" (a terminal or console), "file", "pipe" or "other".
std::string StdioKind(int fd);

// The show state the starter asked for (STARTF_USESHOWWINDOW), if any; never on POSIX.
std::optional<int> StartupShowWindow();

}  // namespace ktest
