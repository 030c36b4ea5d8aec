// Why an update run failed, in terms its user can act on: noted by the check, the downloads and the
// installers where they log a failure, carried by the run's context, and named by the error box.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "er/er.h"

namespace desktop {

enum class FailureCause {
  Other,                 // nothing the user can act on: the box keeps its plain text
  NoConnection,          // no answer from the API or a file host
  ServerBusy,            // the API answered 5xx or 429, or asked to wait too long
  DiskFull,              // the install directory's volume is full
  InstallDirUnwritable,  // the user may not write in the install directory
  DownloadDamaged,       // a download's digest or size did not match the release
  SignatureRefused,      // the release's signed statement was refused
};

struct Failure {
  FailureCause cause = FailureCause::Other;
  std::int64_t neededBytes = -1;  // DiskFull: what the step needed; -1 when unknown
  std::int64_t freeBytes = -1;    // DiskFull: what the volume had free; -1 when unknown
};

// The failure a run noted last. Any thread.
class FailureRecord {
 public:
  void Note(const Failure& f);
  Failure Last() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  Failure last_;
};

// A child of parent whose check, downloads and installers note their failures in record.
base::ContextPtr WithFailureRecord(base::ContextPtr parent, std::shared_ptr<FailureRecord> record);
// Notes f in the record ctx carries, if it carries one.
void NoteFailure(const base::ContextPtr& ctx, const Failure& f);

// What err says by itself: a refused statement ("update.signatureInvalid", "update.releaseStale"), a
// damaged download ("update.checksumMismatch"), or an OS error of a full volume or a refused write
// (WriteFailure); Other otherwise.
Failure FailureOf(const er::Error& err, const std::string& dir = {}, std::int64_t neededBytes = -1);
// The cause of an OS error in writing under dir: DiskFull (with dir's free space and neededBytes),
// InstallDirUnwritable, or Other (also for an error that is no OS error).
Failure WriteFailure(const er::Error& err, const std::string& dir, std::int64_t neededBytes = -1);

}  // namespace desktop
