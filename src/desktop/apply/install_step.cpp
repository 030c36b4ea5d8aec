#include "desktop/apply/install_step_internal.h"

#include <algorithm>
#include <cstdlib>

#include "base/escape.h"
#include "base/path.h"
#include "base/unicode.h"
#include "desktop/archive/unzip_internal.h"
#include "desktop/delta/delta_internal.h"
#include "desktop/fault_point_internal.h"
#include "desktop/install/held_file_internal.h"
#include "desktop/install/version_record_internal.h"
#include "desktop/release/release_internal.h"
#include "desktop/release/signature_internal.h"
#include "desktop/transfer/download_internal.h"
#include "desktop/transfer/failure.h"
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

// The bound of a download: the release's Size, in every build (signed in one that trusts
// release keys). Only an unsigned release that names no size leaves the download unbounded.
std::optional<std::int64_t> sizeBoundOf(std::int64_t size) {
  if (size <= 0 && !BuiltInReleaseKeys().enforced) return std::nullopt;
  return size;
}

// Room for the archive before its first byte: a full volume is found before the download, not
// after it.
er::Error checkRoomForDownload(const std::string& installDir, std::int64_t size, std::string_view what) {
  return checkRoom(size > 0 ? static_cast<std::uint64_t>(size) : 0, installDir, what);
}

// The first delta whose base is installed, with that base's directory.
struct DeltaChoice {
  const Delta* delta = nullptr;
  std::string from;  // trimmed
  std::string baseDir;
};

std::optional<DeltaChoice> chooseDelta(const Component& component, const InstalledBase& installed) {
  if (!installed) return std::nullopt;
  for (const Delta& d : component.Deltas) {
    std::string from = base::Trimmed(d.From);
    // A version that is no plain name names no directory of ours.
    if (!isPlainPathElement(from)) continue;
    // A package no smaller than the archive would only add the applying to the same download.
    if (component.Size > 0 && d.Size >= component.Size) continue;
    if (auto dir = installed(from)) return DeltaChoice{&d, std::move(from), std::move(*dir)};
  }
  return std::nullopt;
}

// Fills staging from the chosen delta, downloaded into archive. Errors say why; the caller
// removes archive and staging and falls back to the full archive.
er::Error stageFromDelta(const base::ContextPtr& ctx, const Component& component, const DeltaChoice& choice,
                         const ProgressFunc& progress, const std::string& archive, const std::string& staging) {
  auto info = platform::Stat(choice.baseDir);
  if (!info || !info->is_dir) return er::Errorf("no installed version directory %s", choice.baseDir);
  if (base::TrimSpace(choice.delta->Url).empty()) return er::Errorf("the delta has no Url");
  // The package travels as an archive does: its own address, digest and signed size.
  Component package = component;
  package.Url = choice.delta->Url;
  package.Sha256 = choice.delta->Sha256;
  package.Size = choice.delta->Size;
  package.Deltas.clear();
  if (er::Error e = checkRoomForDownload(base::path::Dir(archive), package.Size, "the delta package is")) return e;
  if (er::Error e = downloadAndVerify(ctx, archive, package, progress, sizeBoundOf(package.Size))) return e;
  (void)platform::RemoveAll(staging);
  return ApplyDelta(archive, choice.baseDir, staging, {choice.from, component.Sha256});
}

// What the user can do about a failed unpacking: a volume too small for the archive (refused before
// anything was unpacked: "... unpacks to N MB, but its volume has M MB free") or one that filled
// up, or a directory that cannot be written.
Failure unzipFailure(const er::Error& err, const std::string& installDir) {
  const std::string text = err.Text();
  constexpr std::string_view kUnpacks = "unpacks to ";
  constexpr std::string_view kHas = " MB, but its volume has ";
  const std::size_t at = text.find(kUnpacks);
  const std::size_t has = text.find(kHas);
  if (at != std::string::npos && has != std::string::npos && has > at) {
    constexpr std::int64_t kMB = 1 << 20;
    const std::int64_t need = std::atoll(text.c_str() + at + kUnpacks.size());
    const std::int64_t free = std::atoll(text.c_str() + has + kHas.size());
    return {FailureCause::DiskFull, need * kMB, free * kMB};
  }
  return WriteFailure(err, installDir);
}

// The component as the delta's log lines name it: its id, else its kind.
std::string deltaName(const Component& component, std::string_view kind) {
  std::string id = base::Trimmed(component.Id);
  if (id.empty()) id = std::string(kind);
  return id;
}

}  // namespace

std::int64_t plannedDownloadSize(const Component& component, const InstalledBase& installed) {
  const std::optional<DeltaChoice> choice = chooseDelta(component, installed);
  return std::max<std::int64_t>(choice ? choice->delta->Size : component.Size, 0);
}

er::Error installVersionDir(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                            const ProgressFunc& progress, std::string_view kind, const std::string& versionDir,
                            const StagingCheck& check, const InstalledBase& installed) {
  const std::string archive = base::path::Join({installDir, kUpdateArchiveName});
  auto removeArchive = [&] {
    // Retired for good, or a power cut could bring back an archive that nothing removes again.
    if (er::Error e = retryWhileHeld(archive, [&] { return platform::Remove(archive); })) return;
    (void)platform::SyncDir(installDir);
  };
  const std::string staging = versionDir + ".partial";

  // A delta against the version installed now costs only what changed; any doubt about it costs
  // the full archive, never the component.
  bool staged = false;
  if (const std::optional<DeltaChoice> choice = chooseDelta(component, installed)) {
    const er::Error err = stageFromDelta(ctx, component, *choice, progress, archive, staging);
    removeArchive();
    faultPoint("delta package removed");
    if (err) {
      (void)platform::RemoveAll(staging);
      // A cancelled run wants no full archive either, nor a warning that promises one.
      if (ctx && ctx->Done()) return err;
      klog::WarnContextf(ctx, "desktop update delta %s %s→%s failed: %s; downloading the full archive",
                         base::EscapeControls(deltaName(component, kind)), base::EscapeControls(choice->from),
                         base::EscapeControls(base::Trimmed(component.Version)), base::EscapeControls(err));
    } else {
      staged = true;
      // Support reads here that the update came as a delta, and what it saved.
      klog::InfoContextf(ctx, "desktop update delta %s %s→%s applied: %d of %d bytes fetched",
                         base::EscapeControls(deltaName(component, kind)), base::EscapeControls(choice->from),
                         base::EscapeControls(base::Trimmed(component.Version)), choice->delta->Size, component.Size);
    }
  }

  if (!staged) {
    if (er::Error e = checkRoomForDownload(installDir, component.Size, "the archive is")) {
      klog::WarnContextf(ctx, "desktop update %s not downloaded: %v", kind, e);
      return er::New("update.downloadFailed");
    }
    if (auto err = downloadAndVerify(ctx, archive, component, progress, sizeBoundOf(component.Size))) {
      removeArchive();
      return err;
    }

    (void)platform::RemoveAll(staging);
    if (auto err = unzipSafe(archive, staging)) {
      (void)platform::RemoveAll(staging);
      removeArchive();
      NoteFailure(ctx, unzipFailure(err, installDir));
      klog::WarnContextf(ctx, "desktop update unzip %s failed: %v", kind, base::EscapeControls(err));
      return er::New("update.applyFailed");
    }
    removeArchive();
    faultPoint("archive removed");
  }

  if (check && !check(staging)) {
    (void)platform::RemoveAll(staging);
    klog::WarnContextf(ctx, "desktop update %s archive lacks the programs of its kind", kind);
    return er::New("update.applyFailed");
  }

  // Written last, so that it lists the tree as it will stand, and before the rename, so that the
  // version directory never exists without it.
  if (er::Error e = recordVersionFiles(staging)) {
    (void)platform::RemoveAll(staging);
    NoteFailure(ctx, WriteFailure(e, installDir));
    klog::WarnContextf(ctx, "desktop update %s install failed: %v", kind, e);
    return er::New("update.applyFailed");
  }
  faultPoint("version record written");

  if (er::Error e = replaceVersionDir(staging, versionDir)) {
    (void)platform::RemoveAll(staging);
    klog::WarnContextf(ctx, "desktop update %s install failed: %v", kind, base::EscapeControls(e));
    return er::New("update.applyFailed");
  }
  faultPoint("staging renamed");
  return {};
}

}  // namespace desktop
