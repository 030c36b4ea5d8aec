// The install step that app, runtime and shell components share; internal to the desktop
// module (the installers in apply.cpp and shell_update.cpp are its only callers).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "desktop/release/release.h"
#include "desktop/transfer/download.h"
#include "er/er.h"

namespace desktop {

// Decides whether an unpacked staging directory is what its kind needs, and may complete
// its layout first. False refuses the component.
using StagingCheck = std::function<bool(const std::string& staging)>;

// The directory of the component's version from (trimmed, a plain path element) when it is
// the version installed now, and so a base a delta may start from; nothing otherwise.
using InstalledBase = std::function<std::optional<std::string>(const std::string& from)>;

// Puts the component's archive in place as versionDir: downloads and verifies it into
// installDir\.korvex-update.zip, unpacks it into versionDir + ".partial" (cleared first),
// deletes the archive, lets check (may be empty) accept the staging directory, then
// replaces versionDir with it (creating its parent). kind names the component in the
// unpacking warning. Nothing transient is left on any failure path. Errors: the
// download's code unchanged; "update.applyFailed" for everything after it.
//
// Every download is bounded by its Size (downloadAndVerify's sizeBound, in every build; only an
// unsigned release that names no size leaves it unbounded), and begins only when the install
// directory's volume has room for that Size: else "desktop update %s not downloaded: the archive
// is N MB, but its volume has M MB free" and "update.downloadFailed", before any byte is fetched.
//
// When installed names a base for one of the component's deltas (the first in manifest order),
// the staging directory is filled from that delta instead: the package is downloaded and
// verified in the archive's place (its own Url, Sha256 and Size, the same resumption, bound and
// room check: "the delta package is N MB, ...") and applied to the base (ApplyDelta, which first
// asks for room for the files its listing makes). Any failure there logs "desktop update delta %s %s→%s
// failed: %s; downloading the full archive" and the full archive follows in the same call; only
// its failure fails the component. A cancelled ctx ends the call with the delta's error instead.
er::Error installVersionDir(const base::ContextPtr& ctx, const std::string& installDir, const Component& component,
                            const ProgressFunc& progress, std::string_view kind, const std::string& versionDir,
                            const StagingCheck& check = {}, const InstalledBase& installed = {});

// The bytes installVersionDir will download for the component: the size of the delta it would
// choose from installed, else the archive's Size (0 for a negative one).
std::int64_t plannedDownloadSize(const Component& component, const InstalledBase& installed);

}  // namespace desktop
