#include "desktop/apply/install_step_internal.h"

#include "base/path.h"
#include "desktop/archive/unzip_internal.h"
#include "desktop/fault_point_internal.h"
#include "desktop/install/held_file_internal.h"
#include "desktop/release/signature_internal.h"
#include "desktop/transfer/download_internal.h"
#include "log/context_log.h"
#include "platform/fs.h"

namespace desktop {
namespace {

// Removes versionDir and renames staging into its place (creating the parent). A version
// directory that cannot be removed cannot be replaced either: that ends the step without a
// second wait in the rename.
er::Error replaceVersionDir(const std::string& staging, const std::string& versionDir) {
  const er::Error removed = retryWhileHeld(versionDir, [&] { return platform::RemoveAll(versionDir); });
  faultPoint("version directory removed");
  if (removed) return removed;
  if (er::Error e = er::Lift(platform::MkdirAll(base::path::Dir(versionDir)))) return e;
  if (er::Error e = retryWhileHeld(staging, [&] { return platform::RenameReplace(staging, versionDir); })) return e;
  // Placed for good before any pointer may name it: a power cut must not keep a state file naming
  // a version whose rename it lost.
  return er::Lift(platform::SyncDir(base::path::Dir(versionDir)));
}

}  // namespace

er::Error installVersionDir(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                            const ProgressFunc& progress, std::string_view kind, const std::string& versionDir,
                            const StagingCheck& check) {
  const std::string archive = base::path::Join({installDir, kUpdateArchiveName});
  auto removeArchive = [&] {
    // Retired for good, or a power cut could bring back an archive that nothing removes again.
    if (er::Error e = retryWhileHeld(archive, [&] { return platform::Remove(archive); })) return;
    (void)platform::SyncDir(installDir);
  };
  // A build that trusts release keys holds the archive to its signed Size.
  const std::optional<std::int64_t> sizeBound =
      BuiltInReleaseKeys().enforced ? std::optional<std::int64_t>(component.Size) : std::nullopt;
  if (auto err = downloadAndVerify(ctx, archive, component, progress, sizeBound)) {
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

  if (er::Error e = replaceVersionDir(staging, versionDir)) {
    (void)platform::RemoveAll(staging);
    klog::WarnContextf(ctx, "desktop update %s install failed: %v", kind, e);
    return er::New("update.applyFailed");
  }
  faultPoint("staging renamed");
  return {};
}

}  // namespace desktop
