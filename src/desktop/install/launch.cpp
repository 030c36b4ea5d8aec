/*
 * Finds the install directory from the running program's own path, puts a waiting updater in place
 * of the old one, and turns the pointers of the state file into a program to start. The state file
 * is read again on each call that needs it, so nothing is cached between calls. Starting by
 * pointer goes through appExeOf, while ResolveAppExeFromDir searches a given version directory
 * without looking at the state.
 */
#include "desktop/install/launch_internal.h"

#include "base/path.h"
#include "base/unicode.h"
#include "desktop/fault_point_internal.h"
#include "desktop/install/held_file_internal.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/install/version_record_internal.h"
#include "platform/fs.h"

namespace desktop {

// Takes the path apart from its end: <install>/app/korvex/1.2.0 gives version 1.2.0, parent korvex
// and grandparent app. The shape alone is not proof, so the state file must point at this version
// or an updater must stand in the candidate directory. The second test also accepts a version that
// is no longer current.
std::optional<std::string> installDirFromAppDir(const std::string& dir) {
  const std::string version = base::path::Base(dir);
  const std::string parent = base::path::Dir(dir);
  const std::string grand = base::path::Dir(parent);
  if (base::path::Base(grand) != "app") return {};
  const std::string install = base::path::Dir(grand);
  if (sameAppPointer(ReadCurrent(install), AppDirRel(base::path::Base(parent), version))) return install;
  if (fileExists(UpdaterPath(install))) return install;
  return {};
}

// Links are resolved first because the search depends on the real parent directories; if that
// fails, the unresolved path is used. The version layout is tried before the plain directories.
std::optional<std::string> DiscoverInstallDir() {
  auto self = platform::SelfExePath();
  if (!self) return {};
  std::string exe = *self;
  if (auto resolved = platform::ResolveSymlinks(exe)) exe = *resolved;
  const std::string dir = base::path::Dir(exe);
  if (auto install = installDirFromAppDir(dir)) return install;
  if (fileExists(UpdaterPath(dir))) return dir;
  const std::string parent = base::path::Dir(dir);
  if (fileExists(UpdaterPath(parent))) return parent;
  return {};
}

// A path that cannot be made absolute is still cleaned and compared as given, so this never fails.
bool samePath(const std::string& a, const std::string& b) {
  auto absolute = [](const std::string& p) {
    auto abs = platform::AbsolutePath(p);
    return base::path::Clean(abs ? *abs : p);
  };
  const std::string x = absolute(a);
  const std::string y = absolute(b);
  return platform::kWindowsPaths ? base::EqualFold(x, y) : x == y;
}

// No waiting file means success with nothing done, so this can be called at each start.
er::Error applyPendingSwap(const std::string& installDir, const std::string& selfExe) {
  const std::string pending = UpdaterNewPath(installDir);
  if (!fileExists(pending)) return {};
  const std::string updater = UpdaterPath(installDir);
  // The running updater holds its own file until it ends: waiting for that cannot help.
  constexpr HeldRetry kOnce{.bound = std::chrono::milliseconds{0}};
  // Removal and rename form one operation, so each new try repeats both. If the run ends between
  // them, the waiting file is still there and the next call finishes the swap.
  if (er::Error e = retryWhileHeld(
          updater,
          [&] {
            (void)platform::Remove(updater);
            faultPoint("swap: old updater removed");
            // Only the rename decides the outcome; the result of the removal is dropped because
            // the old updater may already be gone.
            return platform::RenameReplace(pending, updater);
          },
          !selfExe.empty() && samePath(selfExe, updater) ? kOnce : kHeldRetryAtStart)) {
    return e;
  }
  // An error here comes after the rename, so the new updater is already in place even though the
  // call reports failure.
  return er::Lift(platform::SyncDir(installDir));
}

er::Error ApplyPendingUpdaterSwap(const std::string& installDir) {
  // With its own path unknown, the program is not taken for the updater and gets the one-second
  // bound.
  auto self = platform::SelfExePath();
  return applyPendingSwap(installDir, self ? *self : std::string());
}

bool RunningAsInstalledUpdater(const std::string& installDir) {
  auto self = platform::SelfExePath();
  return self && samePath(*self, UpdaterPath(installDir));
}

std::optional<std::string> appExeOf(const std::string& installDir, std::string_view pointer) {
  // Without this check an empty pointer would name no version directory at all, yet still be
  // joined into a path.
  if (pointer.empty()) return {};
  std::string exe = base::path::Join({installDir, pointerToNative(pointer), AppBinaryName()});
  if (!programFileExists(exe)) return {};
  return exe;
}

std::optional<std::string> ResolveAppExe(const std::string& installDir) {
  return appExeOf(installDir, ReadCurrent(installDir));
}

// Both pointers are filled in even when neither version can be started, so a caller can still name
// them. The previous version is looked at only when the current one has no program file.
AppToStart FindAppToStart(const std::string& installDir) {
  InstalledState st = ReadState(installDir);
  AppToStart app;
  app.current = std::move(st.CurrentApp);
  app.previous = std::move(st.PreviousApp);
  if (auto exe = appExeOf(installDir, app.current)) {
    app.exe = std::move(*exe);
  } else if (auto prev = appExeOf(installDir, app.previous)) {
    app.exe = std::move(*prev);
    app.fromPrevious = true;
  }
  return app;
}

er::Error StartApp(const std::string& exe) {
  const platform::ProcessSpec spec{exe, {}, base::path::Dir(exe)};
  return er::Lift(platform::StartProcess(spec, platform::StartStyle::Detached));
}

// For example, if 1.2.0 holds only the directory build, and build holds korvex.exe, the second
// round finds it.
std::optional<std::string> ResolveAppExeFromDir(const std::string& appDir) {
  std::string dir = appDir;
  // Each step descends one real directory (links are not followed), so the tree bounds the loop.
  for (;;) {
    const std::string exe = base::path::Join({dir, AppBinaryName()});
    if (programFileExists(exe)) return exe;
    auto entries = platform::ListDir(dir);
    if (!entries) return {};
    // The updater's record of the version's files is none of the application's.
    std::erase_if(*entries, [](const platform::DirEntry& e) { return e.name == kVersionRecordName; });
    // Two entries, a lone file, a link or an empty directory end the search, since there is no
    // single way down.
    if (entries->size() != 1 || !(*entries)[0].is_dir || (*entries)[0].is_symlink) return {};
    dir = base::path::Join({dir, (*entries)[0].name});
  }
}

// Looks at the current version only; the fallback to the previous one belongs to FindAppToStart.
er::Error LaunchApp(const std::string& installDir) {
  const std::optional<std::string> exe = ResolveAppExe(installDir);
  if (!exe) return er::New("update.applyFailed");
  return StartApp(*exe);
}

er::Error startHidden(const platform::ProcessSpec& process) {
  return er::Lift(platform::StartProcess(process, platform::StartStyle::Hidden));
}

er::Error StartUpdater(const std::string& installDir, const std::vector<std::string>& args) {
  const std::string updater = UpdaterPath(installDir);
  if (!fileExists(updater)) return er::New("update.updaterMissing");
  // The system's error is replaced by a general one, so callers cannot tell from it why the start
  // failed.
  if (er::Error e = startHidden(platform::ProcessSpec{updater, args, installDir})) return er::New("update.applyFailed");
  return {};
}

}  // namespace desktop
