// The install directory, for the module and its tests: names of the programs and sub-directories
// in it and the relative pointers that name installed versions.
//
//   <install>\launcher.exe, update.exe, update.exe.new (pending swap), state.json,
//   log\ and the versions app\korvex\<version>, runtime\<id>\<version>, shell\<id>\<version>
//
// Pointers are relative paths with forward slashes: app/<id>/<version>, shell/<id>/<version>.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/install/layout.h"

namespace desktop {

inline constexpr std::string_view kAppId = "korvex";
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kUpdaterName = "update.exe";
inline constexpr std::string_view kUpdaterNewName = "update.exe.new";
inline constexpr std::string_view kLauncherName = "launcher.exe";
// The program a runtime version directory must hold directly.
inline constexpr std::string_view kRuntimeBinaryName = "ffmpeg.exe";

// "korvex.exe".
std::string AppBinaryName();

std::string LauncherPath(const std::string& installDir);
std::string UpdaterNewPath(const std::string& installDir);
std::string StatePath(const std::string& installDir);

// "app/" + id + "/" + version, both trimmed; empty when the id is blank.
std::string AppDirRel(std::string_view id, std::string_view version);
// "shell/" + id + "/" + version, both trimmed; empty when the id is blank.
std::string ShellDirRel(std::string_view id, std::string_view version);
// <install>\app\korvex\<version>.
std::string AppDirPath(const std::string& installDir, std::string_view version);
// <install>\shell\<id>\<version>; empty when the id is blank.
std::string ShellDir(const std::string& installDir, std::string_view id, std::string_view version);
// <install>\runtime\<id>\<version>.
std::string RuntimeDir(const std::string& installDir, std::string_view id, std::string_view version);

// The named file inside the runtime version directory, when it exists.
std::optional<std::string> resolveRuntimeBinary(const std::string& installDir, std::string_view id,
                                                std::string_view version, std::string_view fileName);

// Pointers compared after trimming and cleaning as Windows paths (letter case matters).
bool sameAppPointer(std::string_view a, std::string_view b);
// The path's metadata can be read (a file or a directory).
bool fileExists(const std::string& path);
// The path names a program file: it exists and is not a directory. An archive holding a
// directory named like the executable must not pass for a startable version.
bool programFileExists(const std::string& path);
// A pointer with its separators turned into this platform's, for joining to the install directory.
std::string pointerToNative(std::string_view pointer);

}  // namespace desktop
