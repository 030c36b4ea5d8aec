// Bringing the install directory up to a release: every component in apply order
// (shell, app, runtime), each by the installer for its kind. Each installer does
// nothing when its component is already in place; otherwise it downloads and verifies
// the archive, unpacks it into a ".partial" staging directory, renames that into the
// versioned directory and records the result where the kind has a record.
#pragma once

#include <string>

#include "base/context.h"
#include "desktop/release/release.h"
#include "desktop/transfer/download.h"
#include "er/er.h"

namespace desktop {

// Applies release.Components to installDir, stopping at the first failure (earlier
// components stay installed and recorded). progress may be empty. Errors:
// "update.installDirMissing", "update.componentUnsupported", "update.responseInvalid",
// "update.signatureInvalid" and "update.releaseStale" (a program built with release keys refusing
// the release's statement, signature_internal.h), the file system's error when installDir cannot
// be created, and whatever an installer returns. Every refusal comes before anything is
// downloaded or written. With keys, a successful apply raises the install directory's accepted
// release serial to the statement's.
er::Error ApplyRelease(const base::ContextPtr& ctx, const std::string& installDir, const Release& release,
                       const ProgressFunc& progress);

// The path that applies nothing: with release keys the statement is still checked, and a refusal
// only logged (nothing is installed from it). A statement that verifies and names exactly what is
// installed raises the accepted release serial. Without keys nothing happens.
void CheckInstalledRelease(const base::ContextPtr& ctx, const std::string& installDir, const Release& release);

}  // namespace desktop
