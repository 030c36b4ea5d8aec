#include "cmd/update/update.h"

#include <chrono>

#include "auth/client.h"
#include "auth/config.h"
#include "base/context.h"
#include "base/escape.h"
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

// The install directory's update lock, held while this lives. One update run per install
// directory at a time: two would download into the same .korvex-update.zip and remove each
// other's staging and version directories. A second updater waits for the first and then runs
// normally.
struct UpdateLock {
  platform::Result<platform::File> file;
  bool waited = false;  // another update held the lock when this one asked
};

// Holds the lock for the rest of the run. A lock that cannot be opened is logged and the run
// goes on without it.
UpdateLock lockInstallDir(const std::string& installDir) {
  const std::string lockPath = base::path::Join({installDir, kUpdateLockName});
  bool waited = false;
  // Said before the wait, which may last a whole download: a log read meanwhile explains
  // an updater that seems to do nothing.
  auto file = platform::File::OpenLocked(lockPath, [&waited] {
    waited = true;
    klog::Infof("another update is running in this install directory; waiting");
    (void)klog::Sync();
  });
  if (!file) {
    klog::Warnf("update lock %s unavailable: %v (continue without it)", lockPath, er::Lift(file.error()));
  } else if (waited) {
    klog::Infof("another update was running in this install directory; waited for it to finish");
  }
  return UpdateLock{std::move(file), waited};
}

// Asks the cloud API which release is current, as the installed application (none when
// bootstrapping) on this machine. Ends in the fatal path when the API is not configured or the
// check fails.
desktop::CheckResult checkRelease(const RunSetup& run, const base::ContextPtr& ctx) {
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

  auto [check, checkErr] = desktop::Check(ctx, client.get(), version);
  if (checkErr) fatal(run.installDir, run.logPath, "check update failed", checkErr);
  klog::Infof("check ok latest=%s available=%v mandatory=%v components=%d", base::EscapeControls(check.Release.Latest),
              check.Available, check.Release.Mandatory, check.Release.Components.size());
  return check;
}

// How applyAndLaunch ended.
enum class ApplyOutcome {
  Applied,         // the release is installed and the application started
  Failed,          // the install failed; the installed application was started
  Cancelled,       // the user closed the window; the installed application was started
  NothingToStart,  // the user closed the window and no application is installed (a first install)
};

// The user who closes the progress window declines the update, not the application: the run stops
// where it stands and starts what is installed. Only the downloads watch the context, so an install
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

// Applies release under the progress window, then starts the application. A failed apply still
// starts the installed application; only when that fails too does the run end in the fatal path.
// Closing the window cancels the apply (cancelledByUser). Returns with the window closed, before
// the log is flushed.
ApplyOutcome applyAndLaunch(const RunSetup& run, const base::ContextPtr& parent, const desktop::Release& release) {
  klog::Infof("applying release %s", base::EscapeControls(release.Latest));
  // The window thread cancels it when the user closes the window; the downloads poll it.
  const auto [ctx, cancel] = base::WithCancel(parent);
  const std::unique_ptr<desktop::NativeProgressUI> window =
      desktop::OpenNativeProgress(kTitle, "正在下载 Korvex…", cancel);
  const desktop::ProgressFunc progress = [&window](std::int64_t downloaded, std::int64_t total) {
    window->SetProgress(downloaded, total);
  };
  if (er::Error applyErr = desktop::ApplyRelease(ctx, run.installDir, release, progress)) {
    // Whatever stopped the apply, a user who closed the window gets no error box.
    if (window->ClosedByUser()) return cancelledByUser(run);
    klog::Errorf("apply update failed: %v", base::EscapeControls(applyErr));
    if (er::Error launchErr = desktop::LaunchApp(run.installDir)) {
      fatal(run.installDir, run.logPath, "apply update failed", applyErr);
    }
    klog::Warnf("apply incomplete but LaunchApp ok; fix remaining components and retry update");
    (void)klog::Sync();
    window->Close();
    return ApplyOutcome::Failed;
  }
  if (window->ClosedByUser()) {
    klog::Infof("the progress window was closed after the last download; the update completed");
  }
  klog::Infof("apply ok; launching app");
  launchAppOrFatal(run);
  window->Close();
  return ApplyOutcome::Applied;
}

int updateRun(const RunSetup& run) {
  const UpdateLock lock = lockInstallDir(run.installDir);
  const base::ContextPtr ctx = base::Background();
  if (!desktop::TrustsReleaseKeys()) {
    klog::Warnf("desktop update release signatures are not checked: this build trusts no release key");
  }
  const desktop::CheckResult check = checkRelease(run, ctx);

  const bool applying = run.opts.bootstrap || run.opts.apply || check.Available;
  // Every update run that ends normally has started the application. A run that waited
  // for another one and finds nothing left to apply would start it a second time (the
  // launcher started twice on a first install): the run it waited for already did.
  if (lock.waited && (!applying || !desktop::NeedsComponentApply(run.installDir, check.Release.Components))) {
    klog::Infof("%s", kAlreadyStarted);
    return 0;
  }
  if (!applying) {
    desktop::CheckInstalledRelease(ctx, run.installDir, check.Release);
    klog::Infof("no apply needed; launching app");
    launchAppOrFatal(run);
  } else {
    switch (applyAndLaunch(run, ctx, check.Release)) {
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

std::string fatalBoxText(const std::string& installDir, const std::string& logPath, const std::string& msg) {
  if (!logPath.empty()) return msg + "\n\n日志: " + logPath;
  if (!installDir.empty()) return msg + "\n\n请查看安装目录下的 log/update.log";
  return msg;
}

void fatal(const std::string& installDir, const std::string& logPath, const std::string& msg, const er::Error& err) {
  if (err) {
    klog::Errorf("%s: %v", msg, err);
  } else {
    klog::Errorf("%s", msg);
  }
  (void)klog::Sync();
  desktop::ShowNativeError(kTitle, fatalBoxText(installDir, logPath, msg));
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
    klog::Errorf("ApplyPendingUpdaterSwap: %v", err);
  } else {
    klog::Infof("ApplyPendingUpdaterSwap ok");
  }

  WaitPid(run.opts.waitPid);

  const int status = run.opts.relaunch ? relaunchMode(run) : updateRun(run);
  (void)klog::Sync();
  return status;
}

}  // namespace update
