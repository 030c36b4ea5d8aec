/*
 * Makes one attempt to bring the application up from the launcher's own directory, with the
 * updater as the fallback. The status is 0 once either of them has been started, and 1 when
 * neither could be or the launcher's own path is unknown.
 */
#include "cmd/launcher/launcher.h"

#include "base/path.h"
#include "desktop/install/launch.h"
#include "desktop/install/layout.h"
#include "desktop/ui/shell_log.h"
#include "log/log.h"
#include "platform/fs.h"

namespace launcher {

int Run() {
  auto self = platform::SelfExePath();
  if (!self) return 1;
  const std::string installDir = base::path::Dir(*self);

  const std::string logPath = desktop::InitShellLog("launcher", installDir);
  klog::Infof("exe=%s installDir=%s log=%s shellVersion=%s", *self, installDir, logPath,
              desktop::CurrentShellVersion());

  // Done before anything is started, since a running updater would hold the file to replace. A
  // failed swap is logged and does not stop the launch.
  if (auto err = desktop::ApplyPendingUpdaterSwap(installDir)) {
    klog::Errorf("ApplyPendingUpdaterSwap: %v", err);
  } else {
    klog::Infof("ApplyPendingUpdaterSwap ok");
  }

  const desktop::AppToStart app = desktop::FindAppToStart(installDir);
  klog::Infof("current=%q", app.current);
  if (app.fromPrevious) {
    // Nothing on disk changes: the next update run finds the current version not in place and
    // installs it again.
    klog::Warnf("launcher current app %s is incomplete; starting the previous version %s", app.current, app.previous);
  }

  auto finish = [](int status) {
    (void)klog::Sync();
    return status;
  };

  // An empty exe is turned into an error, so that finding no application and failing to start one
  // share the updater path below.
  const er::Error launchErr = app.exe.empty() ? er::New("update.applyFailed") : desktop::StartApp(app.exe);
  if (!launchErr) {
    klog::Infof("LaunchApp ok");
    return finish(0);
  }
  klog::Infof("LaunchApp failed: %v (bootstrap via update.exe)", launchErr);

  const std::string updater = desktop::UpdaterPath(installDir);
  if (auto st = platform::Stat(updater); !st) {
    klog::Errorf("update.exe missing: %s (%v)", updater, er::Lift(st.error()));
    return finish(1);
  }
  klog::Infof("starting %s --bootstrap", updater);
  if (auto err = desktop::StartUpdater(installDir, {"--bootstrap"})) {
    klog::Errorf("start update.exe: %v", err);
    return finish(1);
  }
  klog::Infof("update.exe started");
  return finish(0);
}

}  // namespace launcher
