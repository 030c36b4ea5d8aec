#include "desktop/apply/install_step.h"

#include "base/path.h"
#include "desktop/archive/unzip.h"
#include "desktop/fault_point.h"
#include "desktop/install/held_file.h"
#include "log/context_log.h"
#include "platform/fs.h"

namespace desktop {

er::Error installVersionDir(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                            const ProgressFunc& progress, std::string_view kind, const std::string& versionDir,
                            const StagingCheck& check) {
  const std::string archive = base::path::Join({installDir, kUpdateArchiveName});
  auto removeArchive = [&] { (void)retryWhileHeld(archive, [&] { return platform::Remove(archive); }); };
  if (auto err = downloadAndVerify(ctx, archive, component, progress)) {
    removeArchive();
    return err;
  }

  const std::string staging = versionDir + ".partial";
  (void)platform::RemoveAll(staging);
  if (auto err = unzipSafe(archive, staging)) {
    (void)platform::RemoveAll(staging);
    removeArchive();
    klog::WarnContextf(ctx, "desktop update unzip %s failed: %v", kind, err);
    return er::New("update.applyFailed");
  }
  removeArchive();
  faultPoint("archive removed");

  if (check && !check(staging)) {
    (void)platform::RemoveAll(staging);
    klog::WarnContextf(ctx, "desktop update %s archive lacks the programs of its kind", kind);
    return er::New("update.applyFailed");
  }

  // A version directory that cannot be removed cannot be replaced either: that ends the step
  // without a second wait in the rename.
  const auto removed = retryWhileHeld(versionDir, [&] { return platform::RemoveAll(versionDir); });
  faultPoint("version directory removed");
  constexpr std::uint32_t kDirPerm = 0755;
  platform::Status placed = removed;
  if (placed) placed = platform::MkdirAll(base::path::Dir(versionDir), kDirPerm);
  if (placed) placed = retryWhileHeld(staging, [&] { return platform::RenameReplace(staging, versionDir); });
  if (!placed) {
    (void)platform::RemoveAll(staging);
    klog::WarnContextf(ctx, "desktop update %s install failed: %v", kind, er::Lift(placed));
    return er::New("update.applyFailed");
  }
  faultPoint("staging renamed");
  return {};
}

}  // namespace desktop
