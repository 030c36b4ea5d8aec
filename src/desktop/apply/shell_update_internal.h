// Installing a release's "shell" component: the new launcher and updater are unpacked
// into shell\<id>\<version> (kept as a warehouse), the launcher is copied over
// launcher.exe and the updater, which is running and cannot replace its own file, is
// left as update.exe.new for the pending swap at the next start.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "desktop/apply/install_step_internal.h"
#include "desktop/release/release.h"
#include "desktop/transfer/download.h"
#include "er/er.h"

namespace desktop {

// Installs one shell component under installDir and records it as the current shell.
// Nothing to do when the state file already names this version and both programs are
// present; a warehouse that already holds a launcher is promoted without downloading.
// Errors: "update.responseInvalid" (blank Url), the download's code, "update.applyFailed",
// or the state writer's error after reusing the warehouse.
er::Error applyShellComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                              const ProgressFunc& progress);

// The shell version a delta of the shell componentId (trimmed; blank: the default id) may start
// from: the one the state's shell pointer names (read now).
InstalledBase shellInstalledBase(const std::string& installDir, const std::string& componentId);

// Copies launcher.exe and update.exe, found anywhere below shellVersionDir, to
// installDir\launcher.exe and installDir\update.exe.new. A plain error
// "shell binaries missing in <dir>" when either is absent; otherwise the copy's error.
er::Error promoteShellToRoot(const std::string& installDir, const std::string& shellVersionDir);

}  // namespace desktop
