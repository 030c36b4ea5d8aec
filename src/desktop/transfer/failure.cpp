/*
 * Keeps a run's latest failure in a mutex-guarded record that travels in a context, and sorts
 * errors into causes. WithFailureRecord stores the shared record under a key private to this code;
 * NoteFailure looks it up there and overwrites what was noted before. FailureOf tests the named
 * update errors first and leaves the rest to WriteFailure, which looks only at the OS error.
 */
#include "desktop/transfer/failure.h"

#include <utility>

#include "platform/error.h"
#include "platform/fs.h"

namespace desktop {
namespace {

const base::ContextKey failureRecordKey("desktop.failureRecord");

}  // namespace

void FailureRecord::Note(const Failure& f) {
  std::lock_guard lock(mu_);
  last_ = f;
}

Failure FailureRecord::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

void FailureRecord::Clear() {
  std::lock_guard lock(mu_);
  last_ = Failure{};
}

base::ContextPtr WithFailureRecord(base::ContextPtr parent, std::shared_ptr<FailureRecord> record) {
  return base::WithValue(std::move(parent), failureRecordKey, std::move(record));
}

void NoteFailure(const base::ContextPtr& ctx, const Failure& f) {
  if (!ctx) return;
  // Two checks follow: the key may be absent, and the shared_ptr stored under it may be null.
  const auto* record = ctx->ValueAs<std::shared_ptr<FailureRecord>>(failureRecordKey);
  if (record != nullptr && *record) (*record)->Note(f);
}

Failure WriteFailure(const er::Error& err, const std::string& dir, std::int64_t neededBytes) {
  const platform::SysError* sys = err ? err.Sys() : nullptr;
  if (sys == nullptr) return {};
  if (platform::IsNoSpace(*sys)) {
    Failure f{FailureCause::DiskFull, neededBytes, -1};
    if (!dir.empty()) {
      // freeBytes stays -1 when the free space cannot be read.
      if (auto free = platform::FreeSpace(dir)) f.freeBytes = static_cast<std::int64_t>(*free);
    }
    return f;
  }
  if (platform::IsAccessDenied(*sys)) return {FailureCause::InstallDirUnwritable};
  return {};
}

Failure FailureOf(const er::Error& err, const std::string& dir, std::int64_t neededBytes) {
  if (!err) return {};
  if (err.Is("update.signatureInvalid") || err.Is("update.releaseStale")) return {FailureCause::SignatureRefused};
  if (err.Is("update.checksumMismatch")) return {FailureCause::DownloadDamaged};
  return WriteFailure(err, dir, neededBytes);
}

}  // namespace desktop
