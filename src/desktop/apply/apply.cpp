#include "desktop/apply/apply_internal.h"

#include <algorithm>
#include <cstdint>

#include "base/escape.h"
#include "base/path.h"
#include "base/unicode.h"
#include "desktop/apply/install_step_internal.h"
#include "desktop/apply/shell_update_internal.h"
#include "desktop/install/files_internal.h"
#include "desktop/install/in_place.h"
#include "desktop/install/launch.h"
#include "desktop/install/launch_internal.h"
#include "desktop/install/layout.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/install/version_record_internal.h"
#include "desktop/release/release_internal.h"
#include "desktop/release/signature_internal.h"
#include "log/context_log.h"
#include "platform/fs.h"

namespace desktop {
namespace {

er::Error applyFailed() { return er::New("update.applyFailed"); }
er::Error responseInvalid() { return er::New("update.responseInvalid"); }

}  // namespace

er::Error ApplyRelease(const base::ContextPtr& ctx, const std::string& installDir, const Release& release,
                       const ProgressFunc& progress) {
  return applyReleaseWith(ctx, installDir, release, progress, BuiltInReleaseKeys(), std::chrono::system_clock::now());
}

void CheckInstalledRelease(const base::ContextPtr& ctx, const std::string& installDir, const Release& release) {
  checkInstalledReleaseWith(ctx, installDir, release, BuiltInReleaseKeys(), std::chrono::system_clock::now());
}

void checkInstalledReleaseWith(const base::ContextPtr& ctx, const std::string& installDir, const Release& release,
                               const ReleaseKeys& keys, std::chrono::system_clock::time_point now) {
  if (!keys.enforced) return;
  // A refusal is logged by the check; the installed application starts as it would anyway.
  if (er::Error refused = verifyReleaseStatement(ctx, release, keys, ReadState(installDir).ReleaseSerial, now)) return;
  if (NeedsComponentApply(installDir, release.Components)) return;
  if (er::Error e = RaiseReleaseSerial(installDir, release.Serial)) {
    klog::WarnContextf(ctx, "desktop update release serial not recorded: %v", e);
  }
}

er::Error applyReleaseWith(const base::ContextPtr& ctx, const std::string& installDir, const Release& release,
                           const ProgressFunc& progress, const ReleaseKeys& keys,
                           std::chrono::system_clock::time_point now) {
  if (base::TrimSpace(installDir).empty()) return er::New("update.installDirMissing");
  const std::vector<Component>& components = release.Components;
  if (UnsupportedRequiredKind(components)) return er::New("update.componentUnsupported");
  if (!FindAppComponent(components) || !std::all_of(components.begin(), components.end(), componentPathsPlain)) {
    return responseInvalid();
  }
  const std::int64_t accepted = ReadState(installDir).ReleaseSerial;
  if (er::Error refused = verifyReleaseStatement(ctx, release, keys, accepted, now)) return refused;
  if (er::Error e = er::Lift(platform::MkdirAll(installDir))) return e;
  // The floor rises as soon as the statement holds, before anything moves: once a pointer has
  // switched, no older statement may switch it back, even when a later component fails. An equal
  // serial stays accepted, so a release that stopped half way is taken up again.
  if (keys.enforced && release.Serial > accepted) {
    if (er::Error e = RaiseReleaseSerial(installDir, release.Serial)) {
      klog::WarnContextf(ctx, "desktop update release serial not recorded: %v", e);
      return applyFailed();
    }
  }
  for (const Component& c : SortedComponents(components)) {
    if (componentKind(c) == kKindPlugin) continue;  // never installed; a required one was refused above
    if (auto err = applyComponent(ctx, installDir, c, progress)) return err;
  }
  return {};
}

er::Error applyComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                         const ProgressFunc& progress) {
  const std::string kind = componentKind(component);
  if (kind == kKindApp) return applyAppComponent(ctx, installDir, component, progress);
  if (kind == kKindShell) return applyShellComponent(ctx, installDir, component, progress);
  if (kind == kKindRuntime) return applyRuntimeComponent(ctx, installDir, component, progress);
  if (component.Required) return er::New("update.componentUnsupported");
  return {};
}

er::Error applyAppComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                            const ProgressFunc& progress) {
  if (base::TrimSpace(component.Url).empty()) return responseInvalid();
  const std::string version = base::Trimmed(component.Version);
  const std::string pointer = AppDirRel(kAppId, version);
  const std::string versionDir = AppDirPath(installDir, version);

  // Already on disk and whole: only the pointer moves (also back to an older version).
  if (ResolveAppExeFromDir(versionDir) && wholeVersionDir(ctx, versionDir, pointer)) {
    return CommitApp(installDir, pointer);
  }

  // A delta may start from the version the pointer names.
  const std::string current = ReadState(installDir).CurrentApp;
  auto installed = [&installDir, &current](const std::string& from) -> std::optional<std::string> {
    if (current != AppDirRel(kAppId, from)) return std::nullopt;
    return AppDirPath(installDir, from);
  };
  if (auto err = installVersionDir(ctx, installDir, component, progress, "app", versionDir, {}, installed)) {
    return err;
  }
  if (!ResolveAppExeFromDir(versionDir)) {
    (void)platform::RemoveAll(versionDir);
    klog::WarnContextf(ctx, "desktop update app %s holds no %s", base::EscapeControls(version), AppBinaryName());
    return applyFailed();
  }
  // The directory is complete; only now may the state file name it.
  if (auto err = CommitApp(installDir, pointer)) {
    klog::WarnContextf(ctx, "desktop update app commit failed: %v", base::EscapeControls(err));
    return applyFailed();
  }
  return {};
}

er::Error applyRuntimeComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                                const ProgressFunc& progress) {
  if (base::TrimSpace(component.Url).empty() || base::TrimSpace(component.Id).empty()) return responseInvalid();
  const std::string id = base::Trimmed(component.Id);
  const std::string version = base::Trimmed(component.Version);
  const std::string versionDir = RuntimeDir(installDir, id, version);
  if (resolveRuntimeBinary(installDir, id, version, kRuntimeBinaryName)) return {};

  auto holdsBinary = [](const std::string& staging) {
    if (er::Error missing = normalizeRuntimeLayout(staging, kRuntimeBinaryName)) return false;
    return programFileExists(base::path::Join({staging, kRuntimeBinaryName}));
  };
  // Runtimes have no pointer: any version on disk may be a delta's base.
  auto installed = [&installDir, &id](const std::string& from) -> std::optional<std::string> {
    std::string dir = RuntimeDir(installDir, id, from);
    auto info = platform::Stat(dir);
    if (!info || !info->is_dir) return std::nullopt;
    return dir;
  };
  return installVersionDir(ctx, installDir, component, progress, "runtime", versionDir, holdsBinary, installed);
}

er::Error normalizeRuntimeLayout(const std::string& root, std::string_view bin) {
  const std::string top = base::path::Join({root, bin});
  if (programFileExists(top)) return {};
  const std::string found = findNamedFile(root, bin);
  if (found.empty()) return er::Errorf("runtime binary missing");
  // Only the binary moves up; the nested copy and its neighbours stay.
  if (found != top) return copyFileReplace(found, top);
  return {};
}

}  // namespace desktop
