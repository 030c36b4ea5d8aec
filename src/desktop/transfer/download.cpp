#include "desktop/transfer/download_internal.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/format.h"
#include "base/unicode.h"
#include "base/url.h"
#include "desktop/fault_point_internal.h"
#include "desktop/transfer/pause_internal.h"
#include "log/context_log.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace desktop {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDownloadFailed = "update.downloadFailed";
constexpr const char* kChecksumMismatch = "update.checksumMismatch";

// The transfer's error as the log shows it. A cancelled context says why it is done,
// as in "GET https://...: context canceled".
er::Error transferError(const platform::HttpError& e, const base::ContextPtr& ctx) {
  platform::SysError sys = e.sys;
  if (e.failure == platform::HttpFailure::Canceled && ctx && ctx->Done()) {
    sys.message = std::string(base::ContextErrText(ctx->Err()));
  }
  return er::Lift(std::move(sys));
}

// The first byte of a "bytes FIRST-LAST/TOTAL" Content-Range; nullopt for anything else.
std::optional<std::int64_t> rangeStart(std::string_view value) {
  value = base::TrimSpace(value);
  constexpr std::string_view kUnit = "bytes ";
  if (!value.starts_with(kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const std::size_t dash = value.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  std::int64_t first = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + dash, first);
  if (ec != std::errc() || end != value.data() + dash) return std::nullopt;
  return first;
}

// What the response names the archive by, for If-Range: a strong ETag, else its
// Last-Modified date; "" when it gave neither (a weak ETag cannot make a range safe).
std::string validatorOf(const platform::HttpResponse& r) {
  const std::string etag(base::TrimSpace(r.headers.Get("ETag").value_or("")));
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag;
  return std::string(base::TrimSpace(r.headers.Get("Last-Modified").value_or("")));
}

std::string pauseText(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

er::Error downloadAndVerify(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                            const ProgressFunc& progress) {
  return downloadAndVerifyWithin(ctx, dest, component, progress, kDownloadTimeout, resumePauses());
}

er::Error downloadAndVerifyWithin(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                                  const ProgressFunc& progress, milliseconds timeout,
                                  std::span<const milliseconds> pauses) {
  // A client of its own: no header of ours, the environment's proxies, redirects followed.
  platform::HttpRequest request;
  request.method = "GET";
  request.url = component.Url;
  if (ctx) request.canceled = [ctx] { return ctx->Done(); };
  // An address that is no URL cannot be requested at all. One with another scheme or
  // without a host is a request that fails in sending, and the log says why.
  const base::url::HttpTargetCheck target = base::url::CheckHttpTarget(request.url);
  if (target.verdict != base::url::HttpTarget::Ok) {
    klog::WarnContextf(ctx, "desktop update download failed: %v",
                       base::Sprintf("%s %s: %s", request.method, request.url, target.why));
    return er::New(kDownloadFailed);
  }
  // The time limit covers every request of the download and the pauses between them.
  const bool limited = timeout.count() > 0;
  const Clock::time_point deadline = limited ? Clock::now() + timeout : Clock::time_point::max();

  int badStatus = 0;  // a status outside 200..299, or one that cannot continue the file
  // Why dest could not be created (the exchange then ends without error) or a chunk was
  // refused by the file or the digest (the exchange fails as aborted).
  er::Error fileError;
  platform::File file;
  platform::Sha256 digest;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
  std::string validator;  // If-Range of a further request: what the file's bytes came from
  bool resuming = false;  // this request asks for the rest of the file

  // The file from its first byte, created or truncated, with a new digest: for the first
  // answer, and again when a further request is answered with the whole archive.
  auto startFile = [&](const platform::HttpResponse& r) {
    (void)file.Close();
    auto f = er::Lift(platform::File::Open(dest, platform::File::Mode::CreateTruncate, 0666));
    if (!f) {
      fileError = f.error();
      return false;
    }
    file = std::move(*f);
    faultPoint("archive created");
    digest = platform::Sha256();
    downloaded = 0;
    validator = validatorOf(r);
    total = r.has_content_length && r.content_length > 0 ? r.content_length : component.Size;
    return true;
  };

  platform::HttpHandler handler;
  handler.on_response = [&](const platform::HttpResponse& r) {
    if (r.status < 200 || r.status > 299) {
      badStatus = r.status;
      return false;
    }
    if (!resuming) return startFile(r);
    // A further request: 200 sends the whole archive again (the server cannot or will
    // not resume, or it changed), 206 the rest of this one. Anything else cannot go on.
    if (r.status == 200) return startFile(r);
    if (r.status == 206 && rangeStart(r.headers.Get("Content-Range").value_or("")) == downloaded) {
      if (r.has_content_length && r.content_length > 0) total = downloaded + r.content_length;
      return true;
    }
    badStatus = r.status;
    return false;
  };
  handler.on_data = [&](std::string_view chunk) {
    // The file first, then the digest: the archive is never read back for hashing.
    fileError = er::Lift(file.Write(chunk));
    if (!fileError) fileError = er::Lift(digest.Update(chunk));
    if (fileError) return false;
    downloaded += static_cast<std::int64_t>(chunk.size());
    faultPoint("chunk written", static_cast<std::int64_t>(chunk.size()));
    if (progress) progress(downloaded, total);
    return true;
  };

  std::size_t further = 0;  // requests after the first
  for (;;) {
    request.timeout = milliseconds(0);
    if (limited) {
      request.timeout = std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(1));
    }
    auto sent = platform::HttpSend(request, handler);
    if (sent) break;
    const platform::HttpError& e = sent.error();
    if (e.stage == platform::HttpStage::Build) {
      klog::WarnContextf(ctx, "desktop update download failed: %v", transferError(e, ctx));
      return er::New(kDownloadFailed);
    }
    if (fileError) {
      klog::WarnContextf(ctx, "desktop update write failed: %v", fileError);
      return er::New(kDownloadFailed);
    }
    // Only a transfer that was under way goes on: the first request must have been
    // answered, a later one may also have failed to connect. Cancellation, our own
    // refusal of a chunk and the time limit end the download; the backends report a
    // time-out only when that limit is spent (a connection that stalls out underneath
    // is a lost one, HttpFailure::Other).
    const bool underWay = e.stage == platform::HttpStage::Body || further > 0;
    const bool transient = e.failure == platform::HttpFailure::Other;
    const bool timeLeft = Clock::now() < deadline;
    const char* line =
        e.stage == platform::HttpStage::Send ? "desktop update download failed: %v" : "desktop update read failed: %v";
    if (!underWay || !transient || !timeLeft || further >= pauses.size() || (ctx && ctx->Done())) {
      klog::WarnContextf(ctx, line, transferError(e, ctx));
      return er::New(kDownloadFailed);
    }
    const milliseconds wait = pauses[further];
    ++further;
    klog::WarnContextf(ctx, "desktop update download interrupted at byte %d; resuming in %s (try %d of %d): %v",
                       downloaded, pauseText(wait), static_cast<std::int64_t>(further),
                       static_cast<std::int64_t>(pauses.size()), transferError(e, ctx));
    if (!pauseUnlessDone(ctx, wait, deadline)) {
      platform::HttpError ended = e;
      ended.failure = ctx && ctx->Done() ? platform::HttpFailure::Canceled : platform::HttpFailure::Timeout;
      ended.sys.message = "download time limit passed";
      klog::WarnContextf(ctx, line, transferError(ended, ctx));
      return er::New(kDownloadFailed);
    }
    // The rest of the file, as long as it is still the same archive; from the start when
    // nothing has arrived yet.
    resuming = true;
    request.headers.clear();
    if (downloaded > 0) {
      request.headers.push_back({"Range", "bytes=" + std::to_string(downloaded) + "-"});
      if (!validator.empty()) request.headers.push_back({"If-Range", validator});
    }
  }
  if (badStatus != 0) {
    klog::WarnContextf(ctx, "desktop update download status=%d", badStatus);
    return er::New(kDownloadFailed);
  }
  if (fileError) {
    klog::WarnContextf(ctx, "desktop update write failed: %v", fileError);
    return er::New(kDownloadFailed);
  }
  // Data the system could not write out shows at the latest when the file is closed.
  if (er::Error closed = er::Lift(file.Close())) {
    klog::WarnContextf(ctx, "desktop update write failed: %v", closed);
    return er::New(kDownloadFailed);
  }

  auto got = er::Lift(digest.FinalHex());
  if (!got) {
    klog::WarnContextf(ctx, "desktop update sha256 failed: %v", got.error());
    return er::New(kDownloadFailed);
  }
  const std::string want = base::ToLowerAscii(base::TrimSpace(component.Sha256));
  if (want.empty() || want != *got) {
    klog::WarnContextf(ctx, "desktop update sha256 mismatch kind=%s id=%s version=%s want=%s got=%s size=%d",
                       component.Kind, component.Id, component.Version, want, *got, downloaded);
    return er::New(kChecksumMismatch);
  }
  return {};
}

}  // namespace desktop
