// The update program: start sequence, relaunch mode, the update run and the fatal path.
#pragma once

#include <string>
#include <vector>

#include "cmd/update/options.h"
#include "er/er.h"

namespace update {

// Runs the program with the arguments after its name; returns the exit status
// (the fatal path exits the process itself).
int Run(const std::vector<std::string>& args);

// The error box text of the fatal path: the message, then the log file, or a hint to
// the install directory's log when there is no log file.
std::string fatalBoxText(const std::string& installDir, const std::string& logPath, const std::string& msg);

// Logs msg (and err), flushes the log, shows the error box and exits with status 1.
[[noreturn]] void fatal(const std::string& installDir, const std::string& logPath, const std::string& msg,
                        const er::Error& err);

}  // namespace update
