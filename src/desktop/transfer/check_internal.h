// The update check's internals, for the module, the test programs' shorter pauses and the
// tests: the check with its install directory and pauses given, and how the version to
// report is chosen.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "desktop/transfer/check.h"
#include "er/er.h"

namespace desktop {

// The pauses before the second and the third try of "DescribeClientRelease" after a
// transient failure, 1 s and 3 s: an API behind a load balancer that answers 503 for a
// moment is asked again instead of ending the update. Asking only reads, so a repeat is
// harmless. Alone in its object file (pauses.cpp), so that a test program can link
// shorter ones in its place.
std::span<const std::chrono::milliseconds> DescribeRetryPauses();

// How long one try of "DescribeClientRelease" may take before it counts as unanswered (and may be
// asked again); zero: the API client's own limit. Alone in pauses.cpp with the pauses, so that a
// test program can link a short one: an API that never answers then costs a test seconds, not minutes.
std::chrono::milliseconds DescribeTryLimit();

// The longest Retry-After of a busy API that the check waits for before its next try; one that
// asks for more ends the check at once, so that the installed application starts now.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// Check with the install directory already discovered (none: nullopt) and
// the pauses before each further try (one try more than there are pauses).
[[nodiscard]] std::pair<CheckResult, er::Error> checkIn(
    const base::ContextPtr& ctx, Poster* poster, std::string_view current, const std::optional<std::string>& install,
    std::span<const std::chrono::milliseconds> retryPauses = DescribeRetryPauses());

// The version to report: current (trimmed; "dev" in any case counts as empty), else
// the version of the state file's application pointer when an install directory is
// known, else usableProductVersion().
std::string resolveDescribeCurrent(std::string_view current, const std::string& installDir, bool hasInstall);

// The build-time product version without surrounding white space ("dev" by default).
std::string CurrentVersion();
// CurrentVersion(), or "" when it is blank or "dev" in any letter case.
std::string usableProductVersion();
// The rule of usableProductVersion applied to any value.
std::string usableVersion(std::string_view version);

}  // namespace desktop
