// Finding the install directory, the pending updater swap, and starting the application or the
// updater.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "er/er.h"

namespace desktop {

// The install directory of the running program: recognised from app\<id>\<version>,
// or the program's directory or its parent when it holds update.exe.
std::optional<std::string> DiscoverInstallDir();
// Renames update.exe.new over update.exe when it exists. Nothing is logged here.
er::Error ApplyPendingUpdaterSwap(const std::string& installDir);
// True when the running program is installDir's update.exe itself (started directly, not by a
// launcher that swapped in update.exe.new first): its swap cannot succeed until it ends.
bool RunningAsInstalledUpdater(const std::string& installDir);
// Starts the current application detached, from its own directory, with no arguments.
// "update.applyFailed" when none is installed; the OS error when the start fails.
er::Error LaunchApp(const std::string& installDir);

// The application the launcher starts, from one reading of state.json: the current version's
// korvex.exe, or the previous version's when the current version does not hold it (a power cut
// can leave a pointer to a version whose files never reached the disk).
struct AppToStart {
  std::string exe;      // empty when neither version holds korvex.exe
  std::string current;  // the application pointers as state.json names them
  std::string previous;
  bool fromPrevious = false;  // exe is the previous version's
};
AppToStart FindAppToStart(const std::string& installDir);
// Starts exe detached, from its own directory, with no arguments; the OS error when that fails.
er::Error StartApp(const std::string& exe);
// Starts <install>\update.exe hidden with args from the install directory.
// "update.updaterMissing" when it is missing, "update.applyFailed" when the start fails.
er::Error StartUpdater(const std::string& installDir, const std::vector<std::string>& args);

}  // namespace desktop
