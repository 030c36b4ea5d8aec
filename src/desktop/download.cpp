#include "desktop/download.h"

#include "base/format.h"
#include "base/unicode.h"
#include "base/url.h"
#include "desktop/fault_point.h"
#include "log/context_log.h"
#include "log/log.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/http.h"

namespace desktop {

namespace {

constexpr const char* kDownloadFailed = "update.downloadFailed";
constexpr const char* kChecksumMismatch = "update.checksumMismatch";

// The transfer's error as the log shows it. A cancelled context says why it is done,
// as in "GET https://...: context canceled".
er::Error transferError(const platform::HttpError& e, const base::ContextPtr& ctx) {
  platform::SysError sys = e.sys;
  if (e.failure == platform::HttpFailure::Canceled && ctx && ctx->Done()) {
    sys.message = std::string(base::ContextErrText(ctx->Err()));
  }
  return er::Error(std::move(sys));
}

}  // namespace

er::Error downloadAndVerify(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                            const ProgressFunc& progress) {
  return downloadAndVerifyWithin(ctx, dest, component, progress, kDownloadTimeout);
}

er::Error downloadAndVerifyWithin(const base::ContextPtr& ctx, const std::string& dest, const Component& component,
                                  const ProgressFunc& progress, std::chrono::milliseconds timeout) {
  // A client of its own: no header of ours, the environment's proxies, redirects followed.
  platform::HttpRequest request;
  request.method = "GET";
  request.url = component.Url;
  request.timeout = timeout;
  if (ctx) request.canceled = [ctx] { return ctx->Done(); };
  // An address that is no URL cannot be requested at all. One with another scheme or
  // without a host is a request that fails in sending, and the log says why.
  const base::url::HttpTargetCheck target = base::url::CheckHttpTarget(request.url);
  if (target.verdict != base::url::HttpTarget::Ok) {
    klog::WarnContextf(ctx, "desktop update download failed: %v",
                       base::Sprintf("%s %s: %s", request.method, request.url, target.why));
    return er::New(kDownloadFailed);
  }

  int badStatus = 0;           // a status outside 200..299
  bool notCreated = false;     // dest could not be created
  bool writeFailed = false;    // the file or the digest refused a chunk
  er::Error fileError;         // why dest could not be created or written
  platform::File file;
  platform::Sha256 digest;
  std::int64_t downloaded = 0;
  std::int64_t total = 0;

  platform::HttpHandler handler;
  handler.on_response = [&](const platform::HttpResponse& r) {
    if (r.status < 200 || r.status > 299) {
      badStatus = r.status;
      return false;
    }
    auto f = platform::File::Open(dest, platform::File::Mode::CreateTruncate, 0666);
    if (!f) {
      notCreated = true;
      fileError = er::Error(f.error());
      return false;
    }
    file = std::move(*f);
    faultPoint("archive created");
    total = r.has_content_length && r.content_length > 0 ? r.content_length : component.Size;
    return true;
  };
  handler.on_data = [&](std::string_view chunk) {
    // The file first, then the digest: the archive is never read back for hashing.
    platform::Status written = file.Write(chunk);
    if (written) written = digest.Update(chunk);
    if (!written) {
      writeFailed = true;
      fileError = er::Error(written.error());
      return false;
    }
    downloaded += static_cast<std::int64_t>(chunk.size());
    faultPoint("chunk written", static_cast<std::int64_t>(chunk.size()));
    if (progress) progress(downloaded, total);
    return true;
  };

  auto sent = platform::HttpSend(request, handler);
  if (!sent) {
    const platform::HttpError& e = sent.error();
    switch (e.stage) {
      case platform::HttpStage::Build:
      case platform::HttpStage::Send:
        klog::WarnContextf(ctx, "desktop update download failed: %v", transferError(e, ctx));
        return er::New(kDownloadFailed);
      case platform::HttpStage::Body:
        if (writeFailed) {
          klog::WarnContextf(ctx, "desktop update write failed: %v", fileError);
          return er::New(kDownloadFailed);
        }
        klog::WarnContextf(ctx, "desktop update read failed: %v", transferError(e, ctx));
        return er::New(kDownloadFailed);
    }
    return er::New(kDownloadFailed);
  }
  if (badStatus != 0) {
    klog::WarnContextf(ctx, "desktop update download status=%d", badStatus);
    return er::New(kDownloadFailed);
  }
  if (notCreated) {
    klog::WarnContextf(ctx, "desktop update write failed: %v", fileError);
    return er::New(kDownloadFailed);
  }
  // Data the system could not write out shows at the latest when the file is closed.
  if (auto closed = file.Close(); !closed) {
    klog::WarnContextf(ctx, "desktop update write failed: %v", er::Error(closed.error()));
    return er::New(kDownloadFailed);
  }

  auto got = digest.FinalHex();
  if (!got) {
    klog::WarnContextf(ctx, "desktop update sha256 failed: %v", er::Error(got.error()));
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
