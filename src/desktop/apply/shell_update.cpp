/*
 * Brings the launcher and updater under installDir to a component's version in three steps: fill
 * the version directory, copy the two programs out of it, then move the state's shell pointer. A
 * run takes the shortest way there: return when that version is already current, reuse a version
 * directory left whole by an earlier run, or download through installVersionDir. The pointer moves
 * last, so a run that stops midway is repeated instead of being taken for complete.
 */
#include "desktop/apply/shell_update_internal.h"

#include "base/escape.h"
#include "base/path.h"
#include "base/unicode.h"
#include "desktop/apply/install_step_internal.h"
#include "desktop/fault_point_internal.h"
#include "desktop/install/files_internal.h"
#include "desktop/install/layout.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/install/version_record_internal.h"
#include "log/context_log.h"
#include "platform/fs.h"

namespace desktop {
namespace {

constexpr std::string_view kShellDefaultId = "shell";

er::Error applyFailed() { return er::New("update.applyFailed"); }

bool holdsLauncher(const std::string& dir) {
  return fileExists(base::path::Join({dir, kLauncherName})) || !findNamedFile(dir, kLauncherName).empty();
}

}  // namespace

er::Error promoteShellToRoot(const std::string& installDir, const std::string& shellVersionDir) {
  // Both programs are located before either is copied, so a directory lacking one leaves the root
  // untouched.
  const std::string launcher = findNamedFile(shellVersionDir, kLauncherName);
  const std::string updater = findNamedFile(shellVersionDir, kUpdaterName);
  if (launcher.empty() || updater.empty()) return er::Errorf("shell binaries missing in %s", shellVersionDir);
  if (auto err = copyFileReplace(launcher, LauncherPath(installDir))) return err;
  faultPoint("launcher replaced");
  if (auto err = copyFileReplace(updater, UpdaterNewPath(installDir))) return err;
  faultPoint("update.exe.new written");
  return {};
}

InstalledBase shellInstalledBase(const std::string& installDir, const std::string& componentId) {
  std::string id(base::TrimSpace(componentId));
  if (id.empty()) id = kShellDefaultId;
  // A delta may start from the version the shell pointer names.
  return [installDir, id,
          current = ReadState(installDir).CurrentShell](const std::string& from) -> std::optional<std::string> {
    // Compares the whole relative path, so id and version must both match. The pointer was read
    // when this function object was made; a later commit does not change its answer.
    if (current != ShellDirRel(id, from)) return std::nullopt;
    return ShellDir(installDir, id, from);
  };
}

er::Error applyShellComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                              const ProgressFunc& progress) {
  if (base::TrimSpace(component.Url).empty()) return er::New("update.responseInvalid");
  std::string id(base::TrimSpace(component.Id));
  if (id.empty()) id = kShellDefaultId;
  const std::string version(base::TrimSpace(component.Version));
  const std::string warehouse = ShellDir(installDir, id, version);

  const std::string current = ReadState(installDir).CurrentShell;
  // The pointer alone is not enough: if either program has gone from the root, the run goes on to
  // promotion even though the state already names this version.
  if (current == ShellDirRel(id, version) && fileExists(UpdaterPath(installDir)) &&
      fileExists(LauncherPath(installDir))) {
    return {};
  }

  // A version unpacked by an earlier run (whose promotion or commit failed) is reused
  // as it stands, when it is whole; nothing is downloaded.
  if (holdsLauncher(warehouse) && wholeVersionDir(ctx, warehouse, ShellDirRel(id, version))) {
    if (auto err = promoteShellToRoot(installDir, warehouse)) {
      klog::WarnContextf(ctx, "desktop shell promote from warehouse failed: %v", base::EscapeControls(err));
      return applyFailed();
    }
    return CommitShell(installDir, id, version);
  }

  // Stricter than holdsLauncher: promotion needs both programs, so a staging directory without one
  // is refused before it can replace the version directory.
  auto holdsBothPrograms = [](const std::string& staging) {
    return !findNamedFile(staging, kLauncherName).empty() && !findNamedFile(staging, kUpdaterName).empty();
  };
  if (auto err = installVersionDir(ctx, installDir, component, progress, "shell", warehouse, holdsBothPrograms,
                                   shellInstalledBase(installDir, id))) {
    return err;
  }

  if (auto err = promoteShellToRoot(installDir, warehouse)) {
    klog::WarnContextf(ctx, "desktop shell promote to root failed: %v", base::EscapeControls(err));
    return applyFailed();
  }
  // Only now does the state name the new version. If this fails, the unpacked directory stays and
  // the next run can promote it without a download.
  if (auto err = CommitShell(installDir, id, version)) {
    klog::WarnContextf(ctx, "desktop shell commit failed: %v", base::EscapeControls(err));
    return applyFailed();
  }
  return {};
}

}  // namespace desktop
