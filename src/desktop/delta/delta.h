// Filling a staging directory from a delta package and the installed version it starts from,
// instead of unpacking the full archive: a release that changed little costs little to download.
// The package format is described in docs/ARCHITECTURE.md ("Delta packages").
#pragma once

#include <string>

#include "er/er.h"

namespace desktop {

// What the updater knows before it opens a package.
struct DeltaExpectation {
  std::string from;    // the version installed now, which the package must start from
  std::string sha256;  // the full archive's Sha256 from the manifest (any case, blanks around it ignored)
};

// Writes the tree of the full archive that the package at packagePath stands for into staging
// (created when missing; the caller clears it first), taking unchanged and patched files from
// baseDir, the installed version directory. Checked on the way: the package's listing and entries
// (see delta_internal.h), that it starts from want.from and stands for the archive want.sha256,
// each base file it uses against its size and SHA-256 before use, each result file's size and
// SHA-256, and at the end that staging holds exactly the listed files and directories. Nothing is
// written outside staging, and baseDir is only read. Files are durable when this returns, as after
// unzipSafe. Errors are plain messages saying why the package was refused, or the file system's
// and the zip reader's errors, wrapped; staging may then hold part of the result, and the caller
// removes it. Nothing is logged.
er::Error ApplyDelta(const std::string& packagePath, const std::string& baseDir, const std::string& staging,
                     const DeltaExpectation& want);

}  // namespace desktop
