#include "cmd/update/update.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "auth/client.h"
#include "auth/config.h"
#include "base/context.h"
#include "base/escape.h"
#include "base/format.h"
#include "base/path.h"
#include "desktop/apply/apply.h"
#include "desktop/install/in_place.h"
#include "desktop/install/launch.h"
#include "desktop/install/layout.h"
#include "desktop/install/old_versions.h"
#include "desktop/install/state.h"
#include "desktop/release/release.h"
#include "desktop/transfer/check.h"
#include "desktop/transfer/download.h"
#include "desktop/transfer/failure.h"
#include "desktop/ui/error_box.h"
#include "desktop/ui/progress.h"
#include "desktop/ui/shell_log.h"
#include "er/er.h"
#include "log/log.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "workspace/root.h"

namespace update {
namespace {

constexpr const char* kTitle = "Korvex";
constexpr const char* kUpdateLockName = ".korvex-update.lock";
constexpr const char* kAlreadyStarted =
    "nothing to apply after waiting for another update; that update has already started the app";
// The exit status of a run the user cancelled by closing the progress window when no application
// is installed to start in its stead (0 done, 1 the fatal path, 2 a bad command line).
constexpr int kExitCancelledNothingToStart = 3;
// The identity the updater reports to the cloud API.
constexpr const char* kOs = desktop::kClientOs;
constexpr const char* kArch = desktop::kClientArch;

// The pause that wait-pid asks for. The process is neither opened nor watched.
void WaitPid(std::int64_t pid) {
  if (pid > 0) platform::SleepFor(std::chrono::seconds(2));
}

// What the start sequence settles before the run proper.
struct RunSetup {
  std::string installDir;
  std::string logPath;
  Options opts;
};

// Starts the installed application, or ends in the fatal path.
void launchAppOrFatal(const RunSetup& run) {
  if (auto err = desktop::LaunchApp(run.installDir)) fatal(run.installDir, run.logPath, "failed to start app", err);
  klog::Infof("LaunchApp ok");
}

int relaunchMode(const RunSetup& run) {
  klog::Infof("relaunch mode: launching app");
  launchAppOrFatal(run);
  return 0;
}

// The progress window of one run, opened when the run first needs it: at once for a run the user
// waits for (--bootstrap, --apply, or one that waits for another update's lock), else once something
// is to be installed. Closing it cancels the run's context. The phases are the window's
// (desktop::ProgressPhase); this only decides when it opens and which phase the run is in.
class RunWindow {
 public:
  explicit RunWindow(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  // Opens the window in phase, or moves an open one to it.
  void Show(desktop::ProgressPhase phase) {
    std::lock_guard lock(mu_);
    if (!window_) {
      window_ = desktop::OpenNativeProgress(kTitle, phase, cancel_);
      return;
    }
    window_->SetPhase(phase);
  }
  // The run waits before asking again (a download to resume, the check to ask again).
  void Waiting() {
    std::lock_guard lock(mu_);
    if (window_) window_->SetPhase(desktop::ProgressPhase::Reconnecting);
  }
  void SetProgress(std::int64_t downloaded, std::int64_t total) {
    // Called for every chunk: the window, once open, stays until Close.
    if (desktop::NativeProgressUI* w = open()) w->SetProgress(downloaded, total);
  }
  bool ClosedByUser() {
    desktop::NativeProgressUI* w = open();
    return w != nullptr && w->ClosedByUser();
  }
  void Close() {
    desktop::NativeProgressUI* w = open();
    if (w == nullptr || closed_) return;
    closed_ = true;
    w->Close();
    // Support reads how long the window stayed after the application's start.
    if (w->Window() != 0) klog::Infof("progress window closed");
  }

 private:
  desktop::NativeProgressUI* open() {
    std::lock_guard lock(mu_);
    return window_.get();
  }

  base::CancelFunc cancel_;
  bool closed_ = false;  // Close has run (on the run's thread)
  std::mutex mu_;        // the window may open on the thread that waits for the lock
  std::unique_ptr<desktop::NativeProgressUI> window_;
};

// The install directory's update lock, held while this lives. One update run per install
// directory at a time: two would download into the same .korvex-update.zip and remove each
// other's staging and version directories. A second updater waits for the first and then runs
// normally.
struct UpdateLock {
  platform::Result<platform::File> file;
  bool waited = false;  // another update held the lock when this one asked
};

// Holds the lock for the rest of the run. A lock that cannot be opened is logged and the run
// goes on without it. onWait runs when another update holds it, before the wait.
UpdateLock lockInstallDir(const std::string& installDir, const std::function<void()>& onWait) {
  const std::string lockPath = base::path::Join({installDir, kUpdateLockName});
  bool waited = false;
  // Said before the wait, which may last a whole download: a log read meanwhile explains
  // an updater that seems to do nothing.
  auto file = platform::File::OpenLocked(lockPath, [&waited, &onWait] {
    waited = true;
    klog::Infof("another update is running in this install directory; waiting");
    (void)klog::Sync();
    if (onWait) onWait();
  });
  if (!file) {
    klog::Warnf("update lock %s unavailable: %v (continue without it)", lockPath, er::Lift(file.error()));
  } else if (waited) {
    klog::Infof("another update was running in this install directory; waited for it to finish");
  }
  return UpdateLock{std::move(file), waited};
}

// Asks the cloud API which release is current, as the installed application (none when
// bootstrapping) on this machine. Ends in the fatal path when the API is not configured; a
// failed check is returned.
std::pair<desktop::CheckResult, er::Error> checkRelease(const RunSetup& run, const base::ContextPtr& ctx) {
  std::string root;
  if (auto r = workspace::ResolveRoot()) {
    root = *r;
    klog::Infof("workspace root=%s", root);
  } else {
    klog::Infof("workspace.ResolveRoot failed: %v (continue with empty root)", r.error());
  }
  const auth::Config config = auth::LoadConfig(root);
  const std::unique_ptr<auth::Client> client = auth::NewClient(config);

  const std::string pointer = desktop::ReadCurrent(run.installDir);
  std::string version = pointer.empty() ? std::string() : desktop::VersionFromAppPointer(pointer);
  klog::Infof("current pointer=%q version=%q", pointer, version);
  if (run.opts.bootstrap) {
    klog::Infof("bootstrap mode: clear current for DescribeClientRelease");
    version.clear();
  }
  client->SetClientIdentity(version, kOs, kArch);

  if (config.BaseUrl.empty() || config.TenantHost.empty()) {
    fatal(run.installDir, run.logPath, "cloud API is not configured", {});
  }
  klog::Infof("cloud API configured os=%s arch=%s", kOs, kArch);

  auto checked = desktop::Check(ctx, client.get(), version);
  const desktop::CheckResult& check = checked.first;
  if (!checked.second) {
    klog::Infof("check ok latest=%s available=%v mandatory=%v components=%d",
                base::EscapeControls(check.Release.Latest), check.Available, check.Release.Mandatory,
                check.Release.Components.size());
  }
  return checked;
}

// How applyAndLaunch ended.
enum class ApplyOutcome {
  Applied,         // the release is installed and the application started
  Failed,          // the install failed; the installed application was started
  Cancelled,       // the user closed the window; the installed application was started
  NothingToStart,  // the user closed the window and no application is installed (a first install)
};

// The user who closes the progress window declines the update, not the application: the run stops
// where it stands and starts what is installed. Only the transfers watch the context, so an install
// step already past its download finishes, and whatever was not complete stays unpublished.
ApplyOutcome cancelledByUser(const RunSetup& run) {
  klog::Infof("desktop update cancelled: the progress window was closed");
  if (er::Error launchErr = desktop::LaunchApp(run.installDir)) {
    klog::Infof("no installed application to start (%v); exit status %d", launchErr, kExitCancelledNothingToStart);
    return ApplyOutcome::NothingToStart;
  }
  klog::Infof("LaunchApp ok");
  return ApplyOutcome::Cancelled;
}

// A check that failed: with an application installed, the user gets it (the error logged, then
// the warning); on a first install the fatal path.
int checkFailed(const RunSetup& run, RunWindow& window, const er::Error& err, desktop::Failure failure) {
  if (failure.cause == desktop::FailureCause::Other) failure = desktop::FailureOf(err);
  if (er::Error launchErr = desktop::LaunchApp(run.installDir)) {
    window.Close();
    fatal(run.installDir, run.logPath, "check update failed", err, failure);
  }
  window.Close();
  klog::Errorf("check update failed: %v", base::EscapeControls(err));
  klog::Warnf("check update failed but LaunchApp ok; the installed application was started");
  return 0;
}

// Applies release under the progress window, then starts the application. A failed apply still
// starts the installed application; only when that fails too does the run end in the fatal path.
// Closing the window cancels the apply (cancelledByUser). Returns with the window closed, before
// the log is flushed.
ApplyOutcome applyAndLaunch(const RunSetup& run, const base::ContextPtr& ctx, RunWindow& window,
                            const desktop::Release& release, const desktop::FailureRecord& failures) {
  klog::Infof("applying release %s", base::EscapeControls(release.Latest));
  window.Show(desktop::ProgressPhase::Downloading);
  const desktop::ProgressFunc progress = [&window](std::int64_t downloaded, std::int64_t total) {
    window.SetProgress(downloaded, total);
  };
  if (er::Error applyErr = desktop::ApplyRelease(ctx, run.installDir, release, progress)) {
    // Whatever stopped the apply, a user who closed the window gets no error box.
    if (window.ClosedByUser()) return cancelledByUser(run);
    // The error itself tells a refused release, a damaged download or a file-system refusal; a bare
    // code leaves it to what the step that failed noted.
    desktop::Failure failure = desktop::FailureOf(applyErr, run.installDir);
    if (failure.cause == desktop::FailureCause::Other) failure = failures.Last();
    klog::Errorf("apply update failed: %v", base::EscapeControls(applyErr));
    if (er::Error launchErr = desktop::LaunchApp(run.installDir)) {
      window.Close();
      fatal(run.installDir, run.logPath, "apply update failed", applyErr, failure);
    }
    window.Close();
    // The last warning of the run: why the user still has the old application.
    const std::string cause = causeText(failure);
    klog::Warnf("apply incomplete but LaunchApp ok; fix remaining components and retry update: %s",
                cause.empty() ? base::EscapeControls(applyErr) : cause);
    return ApplyOutcome::Failed;
  }
  if (window.ClosedByUser()) {
    klog::Infof("the progress window was closed after the last download; the update completed");
  }
  klog::Infof("apply ok; launching app");
  launchAppOrFatal(run);
  window.Close();
  return ApplyOutcome::Applied;
}

int updateRun(const RunSetup& run) {
  // The window thread cancels it when the user closes the window; the transfers poll it.
  auto [cancellable, cancel] = base::WithCancel(base::Background());
  RunWindow window(cancel);
  const auto failures = std::make_shared<desktop::FailureRecord>();
  const base::ContextPtr ctx =
      desktop::WithFailureRecord(desktop::WithWaitNotice(cancellable, [&window] { window.Waiting(); }), failures);
  // A run the user waits for shows that it works from its first moment.
  if (run.opts.bootstrap || run.opts.apply) window.Show(desktop::ProgressPhase::Checking);
  const UpdateLock lock = lockInstallDir(run.installDir, [&window] { window.Show(desktop::ProgressPhase::Checking); });
  if (!desktop::TrustsReleaseKeys()) {
    klog::Warnf("desktop update release signatures are not checked: this build trusts no release key");
  }
  const auto [check, checkErr] = checkRelease(run, ctx);
  if (checkErr || window.ClosedByUser()) {
    if (window.ClosedByUser()) {
      window.Close();
      return cancelledByUser(run) == ApplyOutcome::NothingToStart ? kExitCancelledNothingToStart : 0;
    }
    // The run it waited for has started the application already.
    if (lock.waited) {
      klog::Errorf("check update failed: %v", base::EscapeControls(checkErr));
      window.Close();
      klog::Infof("%s", kAlreadyStarted);
      return 0;
    }
    return checkFailed(run, window, checkErr, failures->Last());
  }

  const bool applying = run.opts.bootstrap || run.opts.apply || check.Available;
  // Every update run that ends normally has started the application. A run that waited
  // for another one and finds nothing left to apply would start it a second time (the
  // launcher started twice on a first install): the run it waited for already did.
  if (lock.waited && (!applying || !desktop::NeedsComponentApply(run.installDir, check.Release.Components))) {
    window.Close();
    klog::Infof("%s", kAlreadyStarted);
    return 0;
  }
  if (!applying) {
    desktop::CheckInstalledRelease(ctx, run.installDir, check.Release);
    klog::Infof("no apply needed; launching app");
    launchAppOrFatal(run);
    window.Close();
  } else {
    // What the check noted on its way to success is no cause of what follows.
    failures->Clear();
    switch (applyAndLaunch(run, ctx, window, check.Release, *failures)) {
      case ApplyOutcome::Applied:
        break;
      case ApplyOutcome::Failed:
      case ApplyOutcome::Cancelled:
        return 0;  // a run that did not complete leaves the versions on disk as they are
      case ApplyOutcome::NothingToStart:
        return kExitCancelledNothingToStart;
    }
  }
  // The application has started, so the clean-up costs the user no time; a version left in use
  // now is removed by a later run.
  desktop::RemoveOldVersions(ctx, run.installDir);
  return 0;
}

}  // namespace

std::string fatalBoxText(const std::string& installDir, const std::string& logPath, const std::string& msg,
                         const std::string& cause) {
  const std::string head = cause.empty() ? msg : msg + "\n" + cause;
  if (!logPath.empty()) return head + "\n\n日志: " + logPath;
  if (!installDir.empty()) return head + "\n\n请查看安装目录下的 log/update.log";
  return head;
}

namespace {

constexpr std::int64_t kMB = 1 << 20;

// Rounded up: what is needed is never understated.
std::int64_t mbUp(std::int64_t bytes) { return (bytes + kMB - 1) / kMB; }

}  // namespace

std::string causeLine(const desktop::Failure& failure) {
  using desktop::FailureCause;
  switch (failure.cause) {
    case FailureCause::Other:
      return {};
    case FailureCause::NoConnection:
      return "无法连接到更新服务器，请检查网络后重试。";
    case FailureCause::ServerBusy:
      return "更新服务器繁忙，请稍后重试。";
    case FailureCause::DiskFull:
      if (failure.neededBytes >= 0 && failure.freeBytes >= 0) {
        return base::Sprintf("磁盘空间不足：需要 %d MB，可用 %d MB。", mbUp(failure.neededBytes),
                             failure.freeBytes / kMB);
      }
      if (failure.freeBytes >= 0) return base::Sprintf("磁盘空间不足：可用 %d MB。", failure.freeBytes / kMB);
      return "磁盘空间不足，请释放空间后重试。";
    case FailureCause::InstallDirUnwritable:
      return "无法写入安装目录，请检查该目录的权限。";
    case FailureCause::DownloadDamaged:
      return "下载的文件已损坏，请重试。";
    case FailureCause::SignatureRefused:
      return "更新包的签名未通过验证，已拒绝安装。";
  }
  return {};
}

std::string causeText(const desktop::Failure& failure) {
  using desktop::FailureCause;
  switch (failure.cause) {
    case FailureCause::Other:
      return {};
    case FailureCause::NoConnection:
      return "no connection to the server";
    case FailureCause::ServerBusy:
      return "the server is busy";
    case FailureCause::DiskFull:
      if (failure.neededBytes >= 0 && failure.freeBytes >= 0) {
        return base::Sprintf("the disk is full: %d MB needed, %d MB free", mbUp(failure.neededBytes),
                             failure.freeBytes / kMB);
      }
      return "the disk is full";
    case FailureCause::InstallDirUnwritable:
      return "the install directory cannot be written";
    case FailureCause::DownloadDamaged:
      return "the download was damaged";
    case FailureCause::SignatureRefused:
      return "the release's signature was refused";
  }
  return {};
}

void fatal(const std::string& installDir, const std::string& logPath, const std::string& msg, const er::Error& err,
           const desktop::Failure& failure) {
  if (err) {
    klog::Errorf("%s: %v", msg, err);
  } else {
    klog::Errorf("%s", msg);
  }
  (void)klog::Sync();
  desktop::ShowNativeError(kTitle, fatalBoxText(installDir, logPath, msg, causeLine(failure)));
  platform::ExitNow(1);
}

int Run(const std::vector<std::string>& args) {
  const ParseResult parsed = ParseOptions(args);
  if (parsed.outcome == ParseResult::Outcome::Help) {
    platform::WriteStderr(Usage());
    return 0;
  }
  if (parsed.outcome == ParseResult::Outcome::Error) {
    platform::WriteStderr(parsed.error + "\n" + Usage());
    return 2;
  }
  RunSetup run;
  run.opts = parsed.options;

  if (!run.opts.installDir.empty()) {
    run.installDir = run.opts.installDir;
  } else if (auto found = desktop::DiscoverInstallDir()) {
    run.installDir = *found;
  } else if (auto self = platform::SelfExePath()) {
    run.installDir = base::path::Dir(*self);
  } else {
    desktop::ShowNativeError(kTitle, "cannot resolve install dir");
    return 1;
  }

  run.logPath = desktop::InitShellLog("update", run.installDir);
  klog::Infof("args bootstrap=%v apply=%v relaunch=%v wait-pid=%d installDir=%s log=%s shellVersion=%s",
              run.opts.bootstrap, run.opts.apply, run.opts.relaunch, run.opts.waitPid, run.installDir, run.logPath,
              desktop::CurrentShellVersion());

  if (auto err = desktop::ApplyPendingUpdaterSwap(run.installDir)) {
    // An updater started directly holds the very file to replace: expected, and the launcher's
    // next start swaps it.
    if (desktop::RunningAsInstalledUpdater(run.installDir)) {
      klog::Warnf("ApplyPendingUpdaterSwap: %v", err);
    } else {
      klog::Errorf("ApplyPendingUpdaterSwap: %v", err);
    }
  } else {
    klog::Infof("ApplyPendingUpdaterSwap ok");
  }

  WaitPid(run.opts.waitPid);

  const int status = run.opts.relaunch ? relaunchMode(run) : updateRun(run);
  (void)klog::Sync();
  return status;
}

}  // namespace update
