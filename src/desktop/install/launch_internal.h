// The steps behind launch.h, for the module and its tests: where an application directory
// puts the install directory, where the application is, and the hidden start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/install/launch.h"
#include "er/er.h"
#include "platform/process.h"

namespace desktop {

// <install> for a directory of the form <install>\app\<id>\<version>.
std::optional<std::string> installDirFromAppDir(const std::string& dir);
// The pending swap as the program at selfExe runs it: once, without waiting, when that program
// is the updater being replaced (its own running file is what holds it).
er::Error applyPendingSwap(const std::string& installDir, const std::string& selfExe);
// a and b name the same path once made absolute and clean (letter case aside on Windows).
bool samePath(const std::string& a, const std::string& b);
// korvex.exe directly inside the version directory that pointer names.
std::optional<std::string> appExeOf(const std::string& installDir, std::string_view pointer);
// korvex.exe directly inside the directory the state file points to.
std::optional<std::string> ResolveAppExe(const std::string& installDir);
// korvex.exe inside appDir, or inside a chain of single sub-directories of it.
std::optional<std::string> ResolveAppExeFromDir(const std::string& appDir);
// Starts a prepared process hidden, standard streams on the null device; never waits.
er::Error startHidden(const platform::ProcessSpec& process);

}  // namespace desktop
