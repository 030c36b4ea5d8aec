// Bringing the install directory up to a release: every component in apply order
// (shell, app, runtime), each by the installer for its kind. Each installer does
// nothing when its component is already in place; otherwise it downloads and verifies
// the archive, unpacks it into a ".partial" staging directory, renames that into the
// versioned directory and records the result where the kind has a record.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "desktop/release/release.h"
#include "desktop/transfer/download.h"
#include "er/er.h"

namespace desktop {

// Applies release.Components to installDir, stopping at the first failure (earlier
// components stay installed and recorded). progress may be empty. Errors:
// "update.installDirMissing", "update.componentUnsupported", "update.responseInvalid",
// "update.signatureInvalid" (a program built with release keys, signature.h), the file
// system's error when installDir cannot be created, and whatever an installer returns.
// Every refusal comes before anything is downloaded or written.
er::Error ApplyRelease(const base::ContextPtr& ctx, const std::string& installDir, const Release& release,
                       const ProgressFunc& progress);

// Installs one component by its normalised kind; other kinds succeed untouched unless
// required ("update.componentUnsupported").
er::Error applyComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                         const ProgressFunc& progress);

// The application into app\korvex\<version>, recorded as the current application. A
// version already on disk is only recorded (also how the app is switched back).
er::Error applyAppComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                            const ProgressFunc& progress);

// A runtime into runtime\<id>\<version>, which must end up holding ffmpeg.exe directly.
// Nothing is recorded: a runtime is installed when its ffmpeg.exe exists.
er::Error applyRuntimeComponent(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                                const ProgressFunc& progress);

// Makes sure root\bin exists: when it does not, the first file named bin anywhere below
// root (findNamedFile) is copied there. A plain error "runtime binary missing" when
// there is none.
er::Error normalizeRuntimeLayout(const std::string& root, std::string_view bin);

}  // namespace desktop
