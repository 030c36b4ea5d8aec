// Component archives: fetched into a file, hashed while they are written, and accepted
// only when their SHA-256 digest is the one the release manifest gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "desktop/release.h"
#include "er/er.h"

namespace desktop {

// Progress of one archive: bytes received so far and the expected total. total is the
// declared length of the response when positive, else the component's Size, whatever
// its value (so it may be 0 or negative). Called on the downloading thread between
// reads; it must return quickly.
using ProgressFunc = std::function<void(std::int64_t downloaded, std::int64_t total)>;

// Where the installers put each archive, directly in the install directory. One name
// serves every component in turn; it never outlives one component's installation.
inline constexpr std::string_view kUpdateArchiveName = ".korvex-update.zip";

// The whole transfer of one archive (connection, headers and body): large archives on
// slow lines get two hours.
inline constexpr std::chrono::seconds kDownloadTimeout{7200};

// Downloads component.Url into the file dest (created or truncated) and checks its
// digest against component.Sha256 (blanks around it ignored, any case). Blocks until
// the transfer ends; ctx cancels it. Returns no error on success, else the coded error
// "update.downloadFailed" or "update.checksumMismatch". On failure dest may hold a
// partial or wrong file: deleting it is the caller's task. progress may be empty.
er::Error downloadAndVerify(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                            const ProgressFunc& progress);

// downloadAndVerify with another limit for the whole transfer (tests use short ones).
er::Error downloadAndVerifyWithin(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                                  const ProgressFunc& progress, std::chrono::milliseconds timeout);

}  // namespace desktop
