// The update program: start sequence, relaunch mode, the update run and the fatal path.
#pragma once

#include <string>
#include <vector>

#include "cmd/update/options.h"
#include "desktop/transfer/failure.h"
#include "er/er.h"

namespace update {

// Runs the program with the arguments after its name; returns the exit status
// (the fatal path exits the process itself).
int Run(const std::vector<std::string>& args);

// The error box text of the fatal path: the message, the cause's line when there is one, then the
// log file, or a hint to the install directory's log when there is no log file.
std::string fatalBoxText(const std::string& installDir, const std::string& logPath, const std::string& msg,
                         const std::string& cause = {});

// The line the error box names the failure's cause with, in plain Chinese; "" for Other.
std::string causeLine(const desktop::Failure& failure);
// The same for the log, in English; "" for Other.
std::string causeText(const desktop::Failure& failure);

// Logs msg (and err), flushes the log, shows the error box (with the cause's line) and exits with
// status 1.
[[noreturn]] void fatal(const std::string& installDir, const std::string& logPath, const std::string& msg,
                        const er::Error& err, const desktop::Failure& failure = {});

}  // namespace update
