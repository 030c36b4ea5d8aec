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

// A delta of the application may start from the version the app pointer names (read now).
InstalledBase appInstalledBase(const std::string& installDir) {
  return
      [installDir, current = ReadState(installDir).CurrentApp](const std::string& from) -> std::optional<std::string> {
        if (current != AppDirRel(kAppId, from)) return std::nullopt;
        return AppDirPath(installDir, from);
      };
}

// Runtimes have no pointer: any version on disk may be a delta's base.
InstalledBase runtimeInstalledBase(const std::string& installDir, const std::string& id) {
  return [installDir, id](const std::string& from) -> std::optional<std::string> {
    std::string dir = RuntimeDir(installDir, id, from);
    auto info = platform::Stat(dir);
    if (!info || !info->is_dir) return std::nullopt;
    return dir;
  };
}

// What this run will download for component: nothing when it is in place, else its delta's or
// archive's size as its installer will choose.
std::int64_t plannedBytes(const std::string& installDir, const Component& component) {
  if (!NeedsComponentApply(installDir, {component})) return 0;
  const std::string kind = componentKind(component);
  const std::string id = base::Trimmed(component.Id);
  if (kind == kKindApp) return plannedDownloadSize(component, appInstalledBase(installDir));
  if (kind == kKindShell) return plannedDownloadSize(component, shellInstalledBase(installDir, id));
  if (kind == kKindRuntime) return plannedDownloadSize(component, runtimeInstalledBase(installDir, id));
  return 0;
}

}  // namespace

ReleaseProgress::ReleaseProgress(ProgressFunc out, std::vector<std::int64_t> shares)
    : out_(std::move(out)), shares_(std::move(shares)) {
  for (std::int64_t share : shares_) total_ += std::max<std::int64_t>(share, 0);
}

ProgressFunc ReleaseProgress::ForComponent(std::size_t index) {
  if (!out_) return {};
  std::int64_t before = 0;
  for (std::size_t i = 0; i < index && i < shares_.size(); ++i) before += std::max<std::int64_t>(shares_[i], 0);
  const std::int64_t share = index < shares_.size() ? std::max<std::int64_t>(shares_[index], 0) : 0;
  return [this, before, share](std::int64_t downloaded, std::int64_t total) {
    // Nothing planned (the plan missed a download): the archive's own figures, as they come.
    if (total_ <= 0) {
      out_(downloaded, total);
      return;
    }
    std::int64_t within = 0;
    if (total > 0) {
      __extension__ typedef __int128 Wide;
      within =
          static_cast<std::int64_t>(static_cast<Wide>(share) * std::clamp<std::int64_t>(downloaded, 0, total) / total);
    } else {
      within = std::clamp<std::int64_t>(downloaded, 0, share);
    }
    // Never back: an archive that starts over (a delta's fallback, a server that sends it whole
    // again) holds the bar until it passes the point shown.
    shown_ = std::max(shown_, before + within);
    out_(shown_, total_);
  };
}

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
  const std::vector<Component> sorted = SortedComponents(components);
  // One bar for the whole release: each component's share is what it will download.
  std::vector<std::int64_t> shares;
  for (const Component& c : sorted) shares.push_back(componentKind(c) == kKindPlugin ? 0 : plannedBytes(installDir, c));
  ReleaseProgress overall(progress, std::move(shares));
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Component& c = sorted[i];
    if (componentKind(c) == kKindPlugin) continue;  // never installed; a required one was refused above
    if (auto err = applyComponent(ctx, installDir, c, overall.ForComponent(i))) return err;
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

  if (auto err = installVersionDir(ctx, installDir, component, progress, "app", versionDir, {},
                                   appInstalledBase(installDir))) {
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
  return installVersionDir(ctx, installDir, component, progress, "runtime", versionDir, holdsBinary,
                           runtimeInstalledBase(installDir, id));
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
