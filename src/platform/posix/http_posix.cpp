#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/http_internal.h"

namespace platform::http_internal {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One hop in flight: the callbacks' shared state.
struct Transfer {
  Transfer(const Hop& h, const std::function<bool(HttpResponse&)>& head,
           const std::function<bool(std::string_view)>& data)
      : hop(h), onHead(head), onData(data), watch(h, Clock::now()) {}

  const Hop& hop;
  const std::function<bool(HttpResponse&)>& onHead;
  const std::function<bool(std::string_view)>& onData;

  int status = 0;
  std::vector<HttpHeader> pending;  // headers of the response being read
  HttpResponse response;
  bool delivered = false;  // onHead returned true: the body belongs to the caller
  bool stopped = false;    // onHead returned false: not an error
  bool aborted = false;    // onData returned false
  bool canceled = false;
  StallWatch watch;
  std::int64_t received = 0;           // bytes of heads and body so far, for the watch
  std::optional<std::string> stalled;  // why the watch ended the transfer

  // Hands the response head over; false stops the transfer.
  bool deliverHead() {
    response.status = status;
    for (auto& h : pending) response.headers.Add(std::move(h.name), std::move(h.value));
    pending.clear();
    response.url = hop.url;
    if (!onHead(response)) {
      stopped = true;
      return false;
    }
    delivered = true;
    return true;
  }
};

std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t total = size * count;
  t->received += static_cast<std::int64_t>(total);
  // Trailers of a chunked body arrive here too; the head was handed over already.
  if (t->delivered) return total;
  std::string_view line(buffer, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (an interim 1xx comes before the final one): start afresh.
    t->pending.clear();
    t->status = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status);
    }
    return total;
  }
  if (line.empty()) {
    if (t->status >= 200 && !t->deliverHead()) return 0;
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous header's value.
    if (!t->pending.empty()) t->pending.back().value += " " + std::string(TrimOws(line));
    return total;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->pending.push_back({std::string(TrimOws(line.substr(0, colon))), std::string(TrimOws(line.substr(colon + 1)))});
  }
  return total;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t total = size * count;
  t->received += static_cast<std::int64_t>(total);
  if (!t->delivered) return 0;  // a body without a head: nothing sensible to do with it
  if (!t->onData) return total;
  for (std::size_t off = 0; off < total; off += kHttpChunkSize) {
    if (!t->onData(std::string_view(data + off, std::min(kHttpChunkSize, total - off)))) {
      t->aborted = true;
      return 0;
    }
  }
  return total;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  if (t->hop.canceled != nullptr && *t->hop.canceled && (*t->hop.canceled)()) {
    t->canceled = true;
    return 1;
  }
  // libcurl calls this at least once a second, also while nothing arrives.
  if (auto cause = t->watch.Check(Clock::now(), t->received)) {
    t->stalled = std::move(cause);
    return 1;
  }
  return 0;
}

// The trust store to check servers against: the standard variables that name a CA
// file or directory, otherwise the bundle libcurl was built with. Either way the
// check itself stays on.
void setTrustStore(CURL* curl) {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (auto file = GetEnv(name); file && !file->empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
      break;
    }
  }
  if (auto dir = GetEnv("SSL_CERT_DIR"); dir && !dir->empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, dir->c_str());
}

// What every transfer of ours sets: http and https only, redirects left to http.cpp,
// certificates always checked, the proxy decided for the hop, the callbacks into t,
// and the hop's deadline as libcurl's limit for the whole transfer.
void setTransferOptions(CURL* c, Transfer& t, char* errbuf) {
  const Hop& hop = t.hop;
  curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // followed one level up, like on Windows
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kHttpChunkSize));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  setTrustStore(c);
  // "" also keeps libcurl from reading the proxy variables itself: the choice was made
  // already, by the same rules on both backends.
  curl_easy_setopt(c, CURLOPT_PROXY, hop.proxy.value_or("").c_str());
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (auto ms = RemainingMs(hop.deadline)) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(*ms, 0x7fffffff)));
  }
  // libcurl's own low-speed limit (whole seconds) backs the watch's average.
  if (hop.min_bytes_per_second > 0 && hop.low_speed_window.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT,
                     static_cast<long>(std::min<std::int64_t>(hop.min_bytes_per_second, 0x7fffffff)));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::chrono::ceil<std::chrono::seconds>(hop.low_speed_window).count()));
  }
}

// The hop's method, and its body with the body's length when it sends one.
void setMethod(CURL* c, const Hop& hop) {
  if (hop.send_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
    if (hop.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The hop's headers as libcurl's list, and only those: no form content type of
// libcurl's own, and no waiting for a "100 Continue" before a large body.
HeaderList headerList(const Hop& hop) {
  HeaderList list;
  auto add = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(l);
    }
  };
  bool contentType = false;
  for (const auto& h : *hop.headers) {
    if (EqualFoldAscii(h.name, "Content-Type")) contentType = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (hop.send_body && !contentType) add("Content-Type:");
  add("Expect:");
  return list;
}

// The hop's outcome from libcurl's code and what the callbacks saw.
HttpResult<HttpResponse> outcome(CURL* c, CURLcode rc, Transfer& t, const char* errbuf) {
  const Hop& hop = t.hop;
  if (rc == CURLE_OK) {
    if (!t.delivered && !t.stopped) {
      // A head that never ended in a blank line (HTTP/1.0 servers that close early).
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      t.status = static_cast<int>(code);
      (void)t.deliverHead();
    }
    return std::move(t.response);
  }
  if (rc == CURLE_WRITE_ERROR && t.stopped) return std::move(t.response);

  const HttpStage stage = t.delivered ? HttpStage::Body : HttpStage::Send;
  if (t.aborted)
    return std::unexpected(MakeError(stage, HttpFailure::Aborted, hop, rc, "body handler stopped the transfer"));
  if (t.canceled) return std::unexpected(MakeError(stage, HttpFailure::Canceled, hop, rc, "request canceled"));
  // A stall is a lost connection, not the caller's time limit: the caller may ask again.
  if (t.stalled) return std::unexpected(MakeError(stage, HttpFailure::Other, hop, rc, *t.stalled));
  const bool deadlinePassed = hop.deadline && Clock::now() + std::chrono::milliseconds(50) >= *hop.deadline;
  if (rc == CURLE_OPERATION_TIMEDOUT && !deadlinePassed && t.watch.Watching()) {
    return std::unexpected(MakeError(stage, HttpFailure::Other, hop, rc, t.watch.NativeCause()));
  }
  std::string message = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  const HttpFailure failure = rc == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Timeout : HttpFailure::Other;
  return std::unexpected(MakeError(stage, failure, hop, rc, std::move(message)));
}

}  // namespace

HttpResult<HttpResponse> SendHop(const Hop& hop, const std::function<bool(HttpResponse&)>& on_head,
                                 const std::function<bool(std::string_view)>& on_data) {
  globalInit();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) {
    return std::unexpected(
        MakeError(HttpStage::Send, HttpFailure::Other, hop, CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT)));
  }
  CURL* c = curl.get();
  Transfer t(hop, on_head, on_data);
  char errbuf[CURL_ERROR_SIZE] = "";
  setTransferOptions(c, t, errbuf);
  setMethod(c, hop);
  const HeaderList headers = headerList(hop);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const CURLcode rc = curl_easy_perform(c);
  return outcome(c, rc, t, errbuf);
}

}  // namespace platform::http_internal
