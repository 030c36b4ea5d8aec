// Component archives, for the module, its tests and benchmarks: fetched into a file, hashed
// while they are written, and accepted only when their SHA-256 digest is the one the release
// manifest gives.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "desktop/release/release.h"
#include "desktop/transfer/download.h"
#include "er/er.h"

namespace desktop {

// Where the installers put each archive, directly in the install directory. One name
// serves every component in turn; it never outlives one component's installation.
inline constexpr std::string_view kUpdateArchiveName = ".korvex-update.zip";

// The whole transfer of one archive (connection, headers and body): large archives on
// slow lines get two hours.
inline constexpr std::chrono::seconds kDownloadTimeout{7200};

// A floor on a download's average rate, beside the stall limits: a download of Size bytes gets
// base plus the time Size takes at bytesPerSecond, never more than kDownloadTimeout, so a host
// that sends just above the low-speed line cannot hold an archive for hours. With kRateFloor a
// 1.4 MB archive gets 5 min, 10 MB 23 min, and from 58 MB on the whole two hours (a 100 MB
// application then needs 14 KiB/s on average, a slow line's rate).
struct RateFloor {
  std::chrono::milliseconds base;
  std::int64_t bytesPerSecond;
};
inline constexpr RateFloor kRateFloor{std::chrono::minutes(2), 8 * 1024};

// The time limit of a download of size bytes under floor, rounded up to whole milliseconds;
// kDownloadTimeout when size is not positive (the release names no size).
std::chrono::milliseconds downloadTimeoutFor(std::int64_t size, const RateFloor& floor = kRateFloor);

// When a transfer counts as stalled, and so as broken off (it is then resumed like a lost
// connection): no byte for noData, or less than minBytesPerSecond on average over
// rateWindow. kDownloadTimeout stays the bound of the whole.
struct StallLimits {
  std::chrono::milliseconds noData;
  std::int64_t minBytesPerSecond;
  std::chrono::milliseconds rateWindow;
};
inline constexpr StallLimits kStallLimits{std::chrono::seconds(30), 1024, std::chrono::seconds(60)};

// The limits downloadAndVerify uses: kStallLimits. Alone in its object file (pauses.cpp),
// so that a test program can link shorter ones in its place.
StallLimits stallLimits();

// The pauses before each further request of one archive whose transfer broke off, one
// per request: 5 more requests at most, 23 s of waiting in all.
inline constexpr std::array<std::chrono::milliseconds, 5> kResumePauses{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
    std::chrono::seconds(8)};

// The pauses downloadAndVerify uses: kResumePauses. Alone in its object file
// (pauses.cpp), so that a test program can link shorter ones in its place.
std::span<const std::chrono::milliseconds> resumePauses();

// Downloads component.Url into the file dest (created or truncated) and checks its
// digest against component.Sha256 (blanks around it ignored, any case). Blocks until
// the transfer ends; ctx cancels it. Returns no error on success, else the coded error
// "update.downloadFailed" or "update.checksumMismatch". On failure dest may hold a
// partial or wrong file: deleting it is the caller's task. progress may be empty.
//
// When reading the body fails once the server has answered (connection lost, a body
// shorter than declared), the download asks again after the next of resumePauses():
// for the rest, "Range: bytes=N-" with N the bytes dest holds and "If-Range" naming
// what they came from (a strong ETag, else Last-Modified); with nothing held, for the
// whole. A 206 starting at N is appended and hashed on; a 200 starts dest, the digest
// and the progress over; any other answer fails as a bad status does. A further request
// that fails in sending or reading counts as a try too. Each resumption logs a warning
// with the offset and the cause; when the pauses are used up, the last failure is
// logged and returned as if it had been the only one. The time limit and ctx cover
// every request and pause, and the digest still covers the whole archive.
//
// The time limit of the whole is downloadTimeoutFor(component.Size).
//
// sizeBound (the release's Size; signed when the build trusts release keys) caps the archive:
// an answer whose Content-Length, or whose Content-Range total, goes beyond it is refused
// before any of its bytes is written, a body that would pass it stops there ("desktop
// update download refused kind=%s id=%s version=%s: %s", "update.downloadFailed"), and a
// body that ends short of it is a transfer that broke off (resumed as above). Without a
// bound, Size only feeds the progress total and the time limit.
er::Error downloadAndVerify(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                            const ProgressFunc& progress, std::optional<std::int64_t> sizeBound);

// downloadAndVerify with another limit for the whole download and, when given, other
// pauses between its requests (tests use short ones; the benchmark none).
er::Error downloadAndVerifyWithin(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                                  const ProgressFunc& progress, std::chrono::milliseconds timeout,
                                  std::span<const std::chrono::milliseconds> pauses = resumePauses(),
                                  std::optional<std::int64_t> sizeBound = std::nullopt);

}  // namespace desktop
