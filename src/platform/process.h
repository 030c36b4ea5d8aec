// Starting other programs without waiting for them, and ending this one.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

struct ProcessSpec {
  std::string program;            // full path of the executable
  std::vector<std::string> args;  // arguments after the program path
  std::string workdir;            // working directory of the new process
};

enum class StartStyle {
  // The application: DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, default show state.
  // POSIX: a new session.
  Detached,
  // The updater started by the launcher: CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP,
  // STARTF_USESHOWWINDOW with SW_HIDE. POSIX: a new session.
  Hidden,
};

// Starts the program with the environment inherited and the standard streams on the
// null device; on Windows only those null handles are inherited. Never waits.
[[nodiscard]] Status StartProcess(const ProcessSpec& spec, StartStyle style);

// Quotes one argument by the rules CommandLineToArgvW undoes (exposed for tests).
std::string QuoteWindowsArg(const std::string& arg);

// Ends the process at once with the status; no destructors, no atexit handlers.
[[noreturn]] void ExitNow(int status);

// The id of this process.
long long CurrentProcessId();

}  // namespace platform
