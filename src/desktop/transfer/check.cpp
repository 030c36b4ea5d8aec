#include "desktop/transfer/check.h"
#include "desktop/transfer/check_internal.h"
#include "desktop/transfer/failure.h"

#include <algorithm>

#include "base/unicode.h"
#include "desktop/install/in_place.h"
#include "desktop/install/launch.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state.h"
#include "desktop/release/release_internal.h"
#include "desktop/transfer/pause_internal.h"
#include "log/context_log.h"
#include "trace/trace.h"

// The product version comes from the build (src/desktop/CMakeLists.txt).
#ifndef KORVEX_PRODUCT_VERSION
#error "KORVEX_PRODUCT_VERSION must be defined"
#endif

namespace desktop {

namespace {

constexpr const char* kNotConfigured = "auth.notConfigured";
constexpr const char* kCheckFailed = "update.checkFailed";
constexpr std::string_view kDescribeClientRelease = "DescribeClientRelease";

// "dev" stands for "no version" wherever a version is taken from the build or a caller.
bool isDev(std::string_view v) { return base::EqualFold(v, "dev"); }

}  // namespace

std::string CurrentVersion() { return std::string(base::TrimSpace(KORVEX_PRODUCT_VERSION)); }

std::string usableVersion(std::string_view version) {
  const std::string_view v = base::TrimSpace(version);
  if (v.empty() || isDev(v)) return {};
  return std::string(v);
}

std::string usableProductVersion() { return usableVersion(CurrentVersion()); }

std::string resolveDescribeCurrent(std::string_view current, const std::string& installDir, bool hasInstall) {
  std::string cur(base::TrimSpace(current));
  if (isDev(cur)) cur.clear();
  if (cur.empty() && hasInstall) {
    // Bootstrap mode passes nothing: the installed application still knows its version.
    if (const std::string pointer = ReadCurrent(installDir); !pointer.empty()) {
      cur = std::string(base::TrimSpace(VersionFromAppPointer(pointer)));
    }
  }
  if (!cur.empty()) return cur;
  return usableProductVersion();
}

std::pair<CheckResult, er::Error> Check(const base::ContextPtr& ctx, Poster* poster, std::string_view current) {
  return checkIn(ctx, poster, current, DiscoverInstallDir());
}

std::pair<CheckResult, er::Error> checkIn(const base::ContextPtr& ctx, Poster* poster, std::string_view current,
                                          const std::optional<std::string>& install,
                                          std::span<const std::chrono::milliseconds> retryPauses) {
  // One trace id for the log lines and the request of this check.
  const base::ContextPtr tctx = trace::Ensure(ctx).first;

  const bool hasInstall = install.has_value();
  const std::string installDir = install.value_or(std::string());
  CheckResult res;
  res.Current = resolveDescribeCurrent(current, installDir, hasInstall);
  res.InstallDir = installDir;
  res.CanApply = hasInstall && fileExists(UpdaterPath(installDir));
  res.UpdaterMissing = !res.CanApply;

  if (poster == nullptr) return {std::move(res), er::New(kNotConfigured)};

  klog::InfoContextf(tctx, "describe client release current=%q", res.Current);
  RequestBody body = RequestBody::object();
  body["Os"] = kClientOs;
  body["Arch"] = kClientArch;
  body["Current"] = res.Current;
  const std::size_t tries = retryPauses.size() + 1;
  const std::chrono::milliseconds tryLimit = DescribeTryLimit();
  // One try, within tryLimit when there is one: a try that its own limit ended got no answer,
  // which may pass by itself like any other.
  const auto ask = [&] {
    if (tryLimit.count() <= 0) return poster->TryPostPublic(tctx, kDescribeClientRelease, body);
    const auto [tryCtx, endTry] = base::WithTimeout(tctx, tryLimit);
    PostTry answer = poster->TryPostPublic(tryCtx, kDescribeClientRelease, body);
    if (!answer.data && tryCtx->Err() == base::ContextErr::DeadlineExceeded && !tctx->Done()) answer.transient = true;
    endTry();
    return answer;
  };
  PostTry post = ask();
  for (std::size_t done = 1; !post.data; ++done) {
    klog::WarnContextf(tctx, "describe client release failed: %v", post.data.error());
    // No answer at all, or an answer that says the service is overloaded.
    NoteFailure(tctx, {post.data.error().Is("auth.networkError") ? FailureCause::NoConnection
                       : post.transient                          ? FailureCause::ServerBusy
                                                                 : FailureCause::Other});
    if (!post.transient || done == tries) return {std::move(res), er::New(kCheckFailed)};
    std::chrono::milliseconds pause = fullJitter(retryPauses[done - 1]);
    if (post.retryAfter) {
      if (*post.retryAfter > kMaxRetryAfter) {
        klog::WarnContextf(tctx,
                           "describe client release: the API asks to wait %d s (Retry-After), more than %d s; "
                           "not asking again",
                           post.retryAfter->count(), kMaxRetryAfter.count());
        return {std::move(res), er::New(kCheckFailed)};
      }
      // The server knows when it can answer again; the jitter still spreads clients beyond it.
      pause = std::max(pause, std::chrono::milliseconds(*post.retryAfter));
    }
    klog::InfoContextf(tctx, "describe client release: asking again in %d ms (try %d of %d)", pause.count(), done + 1,
                       tries);
    if (!pauseUnlessDone(tctx, pause)) return {std::move(res), er::New(kCheckFailed)};
    post = ask();
  }

  auto release = ParseRelease(*post.data);
  if (!release) return {std::move(res), release.error()};

  res.Release = std::move(*release);

  // Versions have no order here: any difference, a downgrade included, is an update.
  const bool versionDiffers = base::TrimSpace(res.Current) != base::TrimSpace(res.Release.Latest);
  // Also when the version matches: a component may be missing or damaged on disk.
  const bool componentsNeeded = hasInstall && NeedsComponentApply(installDir, res.Release.Components);
  res.Available = versionDiffers || componentsNeeded;
  return {std::move(res), er::Error()};
}

}  // namespace desktop
