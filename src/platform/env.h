// Process environment, command line and the per-user configuration directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// The value of an environment variable; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
// Sets (or with nullopt removes) an environment variable of this process. For tests and tools.
void SetEnv(const std::string& name, const std::optional<std::string>& value);

// The program's arguments after the program name, in UTF-8. On Windows argc/argv are
// ignored and the wide command line is split by the CommandLineToArgvW rules.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Roaming application data (Windows known folder) or $XDG_CONFIG_HOME / ~/.config.
[[nodiscard]] Result<std::string> UserConfigDir();
// The user's directory for temporary files: GetTempPathW on Windows (%TMP%, %TEMP%, the profile's
// Temp), $TMPDIR or /tmp elsewhere; without its trailing separator.
[[nodiscard]] Result<std::string> UserTempDir();

// Writes text to the standard error stream (no-op when there is none).
void WriteStderr(const std::string& text);
// Writes text to the standard output stream in one write (no-op when there is none).
// Returns false when the write failed.
bool WriteStdout(const std::string& text);

}  // namespace platform
