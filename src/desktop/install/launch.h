// Finding the install directory and the application, the pending updater swap, and
// starting the application or the updater.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/install/layout.h"
#include "er/er.h"
#include "platform/process.h"

namespace desktop {

// The install directory of the running program: recognised from app\<id>\<version>,
// or the program's directory or its parent when it holds update.exe.
std::optional<std::string> DiscoverInstallDir();
// <install> for a directory of the form <install>\app\<id>\<version>.
std::optional<std::string> installDirFromAppDir(const std::string& dir);
// Renames update.exe.new over update.exe when it exists. Nothing is logged here.
er::Error ApplyPendingUpdaterSwap(const std::string& installDir);
// korvex.exe directly inside the directory the state file points to.
std::optional<std::string> ResolveAppExe(const std::string& installDir);
// korvex.exe inside appDir, or inside a chain of single sub-directories of it.
std::optional<std::string> ResolveAppExeFromDir(const std::string& appDir);
// Starts the current application detached, from its own directory, with no arguments.
// "update.applyFailed" when none is installed; the OS error when the start fails.
er::Error LaunchApp(const std::string& installDir);
// Starts <install>\update.exe hidden with args from the install directory.
// "update.updaterMissing" when it is missing, "update.applyFailed" when the start fails.
er::Error StartUpdater(const std::string& installDir, const std::vector<std::string>& args);
// Starts a prepared process hidden, standard streams on the null device; never waits.
er::Error startHidden(const platform::ProcessSpec& process);

}  // namespace desktop
