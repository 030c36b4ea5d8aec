#include "desktop/transfer/download_internal.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/escape.h"
#include "base/format.h"
#include "base/path.h"
#include "base/unicode.h"
#include "base/url.h"
#include "desktop/fault_point_internal.h"
#include "desktop/transfer/failure.h"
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

// The total a "bytes FIRST-LAST/TOTAL" Content-Range declares; nullopt for "*" or anything else.
std::optional<std::int64_t> rangeTotal(std::string_view value) {
  value = base::TrimSpace(value);
  const std::size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  value.remove_prefix(slash + 1);
  std::int64_t total = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), total);
  if (ec != std::errc() || end != value.data() + value.size() || total < 0) return std::nullopt;
  return total;
}

// What the response names the archive by, for If-Range: a strong ETag, else its
// Last-Modified date; "" when it gave neither (a weak ETag cannot make a range safe).
std::string validatorOf(const platform::HttpResponse& r) {
  const std::string etag(base::TrimSpace(r.headers.Get("ETag").value_or("")));
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return etag;
  return std::string(base::TrimSpace(r.headers.Get("Last-Modified").value_or("")));
}

// Always in milliseconds: jittered pauses are seldom whole seconds.
std::string pauseText(milliseconds d) { return std::to_string(d.count()) + "ms"; }

// Logs why the download ended, as line says it, and returns the code callers see. A download the
// user cancelled did not fail: its line is no warning.
er::Error downloadFailed(const base::ContextPtr& ctx, klog::Fmt line, const er::Error& cause) {
  if (ctx && ctx->Err() == base::ContextErr::Canceled) {
    klog::InfoContextf(ctx, line, base::EscapeControls(cause));
  } else {
    klog::WarnContextf(ctx, line, base::EscapeControls(cause));
  }
  return er::New(kDownloadFailed);
}

// One archive's download across all its requests. The handler's callbacks write what
// arrives to the file and the digest; after a request that broke off, the resume steps
// decide whether to ask again and for which bytes; at the end the file is closed and its
// digest checked. The time limit and ctx cover every request and pause.
class ArchiveDownload {
 public:
  ArchiveDownload(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                  const ProgressFunc& progress, milliseconds timeout, std::span<const milliseconds> pauses,
                  std::optional<std::int64_t> sizeBound);
  ArchiveDownload(const ArchiveDownload&) = delete;
  ArchiveDownload& operator=(const ArchiveDownload&) = delete;

  // Sends requests until one ends without error or the download is given up; no error
  // when the whole archive is in dest with the expected digest.
  er::Error Run();

 private:
  // One request: the time left, the answer's head, each piece of the body.
  platform::HttpResult<platform::HttpResponse> send();
  bool onResponse(const platform::HttpResponse& r);
  bool startFile(const platform::HttpResponse& r);
  bool onData(std::string_view chunk);
  bool declaresTooMuch(const platform::HttpResponse& r);

  // Between requests: no error when the next request is prepared, else the download's end.
  er::Error resumeAfter(const platform::HttpError& e);
  bool mayResume(const platform::HttpError& e) const;
  void askForRest();

  // After the last request: its outcome, the file closed, the digest compared.
  er::Error finish();
  er::Error writeFailed(const er::Error& e);
  er::Error refusedOverSize();
  er::Error checkDigest();

  const base::ContextPtr& ctx_;
  const std::string& dest_;
  const Component& component_;
  const ProgressFunc& progress_;
  const std::span<const milliseconds> pauses_;
  // The release's Size (signed when the build trusts release keys): no byte beyond it is written.
  const std::optional<std::int64_t> sizeBound_;
  const bool limited_;
  const Clock::time_point deadline_;
  platform::HttpRequest request_;
  platform::HttpHandler handler_;

  // Where the requests stand.
  bool resuming_ = false;    // this request asks for the rest of the file
  std::size_t further_ = 0;  // requests after the first
  int badStatus_ = 0;        // a status outside 200..299, or one that cannot continue the file
  std::string overSize_;     // why the answer was refused for going beyond sizeBound_

  // What the file holds. fileError_ says why dest could not be created (the exchange then
  // ends without error) or a chunk was refused by the file or the digest (the exchange
  // fails as aborted).
  er::Error fileError_;
  platform::File file_;
  platform::Sha256 digest_;
  std::int64_t downloaded_ = 0;
  std::int64_t total_ = 0;
  std::string validator_;  // If-Range of a further request: what the file's bytes came from
};

ArchiveDownload::ArchiveDownload(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                                 const ProgressFunc& progress, milliseconds timeout,
                                 std::span<const milliseconds> pauses, std::optional<std::int64_t> sizeBound)
    : ctx_(ctx),
      dest_(dest),
      component_(component),
      progress_(progress),
      pauses_(pauses),
      sizeBound_(sizeBound),
      limited_(timeout.count() > 0),
      deadline_(limited_ ? Clock::now() + timeout : Clock::time_point::max()) {
  // A client of its own: no header of ours, the environment's proxies, redirects followed.
  request_.method = "GET";
  request_.url = component.Url;
  const StallLimits stall = stallLimits();
  request_.no_data_limit = stall.noData;
  request_.min_bytes_per_second = stall.minBytesPerSecond;
  request_.low_speed_window = stall.rateWindow;
  if (ctx) request_.canceled = [ctx] { return ctx->Done(); };
  handler_.on_response = [this](const platform::HttpResponse& r) { return onResponse(r); };
  handler_.on_data = [this](std::string_view chunk) { return onData(chunk); };
}

er::Error ArchiveDownload::Run() {
  for (;;) {
    auto sent = send();
    if (sent && sizeBound_ && badStatus_ == 0 && overSize_.empty() && !fileError_ && downloaded_ < *sizeBound_) {
      // With a bound, a body that ends before it is a transfer that broke off.
      platform::HttpError shortBody;
      shortBody.stage = platform::HttpStage::Body;
      shortBody.sys.op = "GET";
      shortBody.sys.path = sent->url;
      shortBody.sys.message = base::Sprintf("body ended at byte %d of the release's size %d", downloaded_, *sizeBound_);
      sent = std::unexpected(std::move(shortBody));
    }
    if (sent) return finish();
    if (er::Error ended = resumeAfter(sent.error())) return ended;
  }
}

// With a bound: an answer declaring more than the bytes still missing is refused
// before any of its bytes is written.
bool ArchiveDownload::declaresTooMuch(const platform::HttpResponse& r) {
  if (!sizeBound_) return false;
  const std::int64_t start = r.status == 206 ? downloaded_ : 0;
  const std::int64_t remaining = *sizeBound_ - start;
  if (r.has_content_length && r.content_length > remaining) {
    overSize_ = base::Sprintf("Content-Length %d from byte %d exceeds the release's size %d", r.content_length, start,
                              *sizeBound_);
    return true;
  }
  if (r.status == 206) {
    const auto total = rangeTotal(r.headers.Get("Content-Range").value_or(""));
    if (total && *total > *sizeBound_) {
      overSize_ = base::Sprintf("Content-Range total %d exceeds the release's size %d", *total, *sizeBound_);
      return true;
    }
  }
  return false;
}

platform::HttpResult<platform::HttpResponse> ArchiveDownload::send() {
  request_.timeout = milliseconds(0);
  if (limited_) {
    request_.timeout = std::max(std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now()), milliseconds(1));
  }
  return platform::HttpSend(request_, handler_);
}

bool ArchiveDownload::onResponse(const platform::HttpResponse& r) {
  if (r.status < 200 || r.status > 299) {
    badStatus_ = r.status;
    return false;
  }
  if (declaresTooMuch(r)) return false;
  if (!resuming_) return startFile(r);
  // A further request: 200 sends the whole archive again (the server cannot or will
  // not resume, or it changed), 206 the rest of this one. Anything else cannot go on.
  if (r.status == 200) return startFile(r);
  if (r.status == 206 && rangeStart(r.headers.Get("Content-Range").value_or("")) == downloaded_) {
    if (r.has_content_length && r.content_length > 0) total_ = downloaded_ + r.content_length;
    return true;
  }
  badStatus_ = r.status;
  return false;
}

// The file from its first byte, created or truncated, with a new digest: for the first
// answer, and again when a further request is answered with the whole archive.
bool ArchiveDownload::startFile(const platform::HttpResponse& r) {
  (void)file_.Close();
  auto f = er::Lift(platform::File::Open(dest_, platform::File::Mode::CreateTruncate, 0666));
  if (!f) {
    fileError_ = f.error();
    return false;
  }
  file_ = std::move(*f);
  faultPoint("archive created");
  digest_ = platform::Sha256();
  downloaded_ = 0;
  validator_ = validatorOf(r);
  total_ = r.has_content_length && r.content_length > 0 ? r.content_length : component_.Size;
  return true;
}

bool ArchiveDownload::onData(std::string_view chunk) {
  if (sizeBound_ && static_cast<std::int64_t>(chunk.size()) > *sizeBound_ - downloaded_) {
    overSize_ = base::Sprintf("body goes beyond the release's size %d (%d bytes written)", *sizeBound_, downloaded_);
    return false;
  }
  // The file first, then the digest: the archive is never read back for hashing.
  fileError_ = er::Lift(file_.Write(chunk));
  if (!fileError_) fileError_ = er::Lift(digest_.Update(chunk));
  if (fileError_) return false;
  downloaded_ += static_cast<std::int64_t>(chunk.size());
  faultPoint("chunk written", static_cast<std::int64_t>(chunk.size()));
  if (progress_) progress_(downloaded_, total_);
  return true;
}

er::Error ArchiveDownload::resumeAfter(const platform::HttpError& e) {
  if (e.stage == platform::HttpStage::Build) {
    return downloadFailed(ctx_, "desktop update download failed: %v", transferError(e, ctx_));
  }
  if (fileError_) return writeFailed(fileError_);
  if (!overSize_.empty()) return refusedOverSize();
  const char* line =
      e.stage == platform::HttpStage::Send ? "desktop update download failed: %v" : "desktop update read failed: %v";
  if (!mayResume(e)) {
    NoteFailure(ctx_, {FailureCause::NoConnection});
    return downloadFailed(ctx_, line, transferError(e, ctx_));
  }
  const milliseconds wait = fullJitter(pauses_[further_]);
  ++further_;
  klog::WarnContextf(ctx_, "desktop update download interrupted at byte %d; resuming in %s (try %d of %d): %v",
                     downloaded_, pauseText(wait), static_cast<std::int64_t>(further_),
                     static_cast<std::int64_t>(pauses_.size()), base::EscapeControls(transferError(e, ctx_)));
  if (!pauseUnlessDone(ctx_, wait, deadline_)) {
    platform::HttpError ended = e;
    ended.failure = ctx_ && ctx_->Done() ? platform::HttpFailure::Canceled : platform::HttpFailure::Timeout;
    ended.sys.message = "download time limit passed";
    NoteFailure(ctx_, {FailureCause::NoConnection});
    return downloadFailed(ctx_, line, transferError(ended, ctx_));
  }
  askForRest();
  return {};
}

// Only a transfer that was under way goes on: the first request must have been
// answered, a later one may also have failed to connect. Cancellation, our own refusal
// of a chunk and the time limit end the download; the backends report a time-out only
// when that limit is spent (a connection that stalls out underneath is a lost one,
// HttpFailure::Other). So do the pauses once they are used up.
bool ArchiveDownload::mayResume(const platform::HttpError& e) const {
  const bool underWay = e.stage == platform::HttpStage::Body || further_ > 0;
  const bool transient = e.failure == platform::HttpFailure::Other;
  const bool timeLeft = Clock::now() < deadline_;
  return underWay && transient && timeLeft && further_ < pauses_.size() && !(ctx_ && ctx_->Done());
}

// The rest of the file, as long as it is still the same archive; from the start when
// nothing has arrived yet.
void ArchiveDownload::askForRest() {
  resuming_ = true;
  request_.headers.clear();
  if (downloaded_ > 0) {
    request_.headers.push_back({"Range", "bytes=" + std::to_string(downloaded_) + "-"});
    if (!validator_.empty()) request_.headers.push_back({"If-Range", validator_});
  }
}

er::Error ArchiveDownload::writeFailed(const er::Error& e) {
  NoteFailure(ctx_, WriteFailure(e, base::path::Dir(dest_), std::max<std::int64_t>(total_ - downloaded_, 0)));
  return downloadFailed(ctx_, "desktop update write failed: %v", e);
}

er::Error ArchiveDownload::refusedOverSize() {
  NoteFailure(ctx_, {FailureCause::DownloadDamaged});
  klog::WarnContextf(ctx_, "desktop update download refused kind=%s id=%s version=%s: %s",
                     base::EscapeControls(component_.Kind), base::EscapeControls(component_.Id),
                     base::EscapeControls(component_.Version), overSize_);
  return er::New(kDownloadFailed);
}

er::Error ArchiveDownload::finish() {
  if (!overSize_.empty()) return refusedOverSize();
  if (badStatus_ != 0) {
    klog::WarnContextf(ctx_, "desktop update download status=%d", badStatus_);
    return er::New(kDownloadFailed);
  }
  if (fileError_) return writeFailed(fileError_);
  // Data the system could not write out shows at the latest when the file is closed.
  if (er::Error closed = er::Lift(file_.Close())) return writeFailed(closed);
  return checkDigest();
}

er::Error ArchiveDownload::checkDigest() {
  auto got = er::Lift(digest_.FinalHex());
  if (!got) return downloadFailed(ctx_, "desktop update sha256 failed: %v", got.error());
  const std::string want = base::ToLowerAscii(base::TrimSpace(component_.Sha256));
  if (want.empty() || want != *got) {
    NoteFailure(ctx_, {FailureCause::DownloadDamaged});
    klog::WarnContextf(ctx_, "desktop update sha256 mismatch kind=%s id=%s version=%s want=%s got=%s size=%d",
                       base::EscapeControls(component_.Kind), base::EscapeControls(component_.Id),
                       base::EscapeControls(component_.Version), base::EscapeControls(want), *got, downloaded_);
    return er::New(kChecksumMismatch);
  }
  return {};
}

}  // namespace

milliseconds downloadTimeoutFor(std::int64_t size, const RateFloor& floor) {
  if (size <= 0 || floor.bytesPerSecond <= 0) return kDownloadTimeout;
  const milliseconds cap = kDownloadTimeout;
  // Whole seconds first, so that no size can overflow; the rest rounded up to a millisecond.
  const std::int64_t rate = floor.bytesPerSecond;
  const std::int64_t seconds = size / rate;
  if (seconds >= std::chrono::duration_cast<std::chrono::seconds>(cap).count()) return cap;
  const std::int64_t restMs = (size % rate * 1000 + rate - 1) / rate;
  return std::min(cap, floor.base + std::chrono::seconds(seconds) + milliseconds(restMs));
}

er::Error downloadAndVerify(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                            const ProgressFunc& progress, std::optional<std::int64_t> sizeBound) {
  return downloadAndVerifyWithin(ctx, dest, component, progress, downloadTimeoutFor(component.Size), resumePauses(),
                                 sizeBound);
}

er::Error downloadAndVerifyWithin(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                                  const ProgressFunc& progress, milliseconds timeout,
                                  std::span<const milliseconds> pauses, std::optional<std::int64_t> sizeBound) {
  // An address that is no URL cannot be requested at all. One with another scheme or
  // without a host is a request that fails in sending, and the log says why.
  const base::url::HttpTargetCheck target = base::url::CheckHttpTarget(component.Url);
  if (target.verdict != base::url::HttpTarget::Ok) {
    klog::WarnContextf(ctx, "desktop update download failed: %v",
                       base::EscapeControls(base::Sprintf("%s %s: %s", "GET", component.Url, target.why)));
    return er::New(kDownloadFailed);
  }
  ArchiveDownload download(ctx, dest, component, progress, timeout, pauses, sizeBound);
  return download.Run();
}

}  // namespace desktop
