// The part of an HTTP exchange that differs per backend: one request, one response,
// no redirects followed. Redirects, proxies, deadlines and address checks live in
// http.cpp and are the same for both backends.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"

namespace platform::http_internal {

using Clock = std::chrono::steady_clock;

struct Hop {
  std::string method;
  std::string url;  // absolute, no fragment, request target already escaped
  const std::vector<HttpHeader>* headers = nullptr;
  const std::string* body = nullptr;
  bool send_body = false;  // send body with its length even when empty
  // nullopt: no environment variable for the scheme (system settings on Windows, direct
  // on POSIX); "": direct; otherwise the proxy's address.
  std::optional<std::string> proxy;
  std::optional<Clock::time_point> deadline;
  // HttpRequest's stall limits (zero: not watched).
  std::chrono::milliseconds no_data_limit{0};
  std::int64_t min_bytes_per_second = 0;
  std::chrono::milliseconds low_speed_window{0};
  const std::function<bool()>* canceled = nullptr;  // may be null or empty
};

// Sends one hop. The backend fills status, headers and url of the final (non-1xx)
// response and calls on_head; if on_head returns false the exchange ends there with
// success. Body pieces of at most kHttpChunkSize bytes go to on_data (which may be
// empty). Errors carry HttpStage::Body once on_head has returned true, Send before.
HttpResult<HttpResponse> SendHop(const Hop& hop, const std::function<bool(HttpResponse&)>& on_head,
                                 const std::function<bool(std::string_view)>& on_data);

// Watches one hop for the stalls HttpRequest describes; the backends feed it the bytes
// received so far (head and body) and ask it whenever they look at the deadline.
class StallWatch {
 public:
  StallWatch(const Hop& hop, Clock::time_point start);
  // The cause when the hop has stalled by now with received bytes in all, else nullopt.
  std::optional<std::string> Check(Clock::time_point now, std::int64_t received);
  // The cause for a stall the backend's own limits found (libcurl's low-speed limit,
  // WinHTTP's receive time-out): the rate's when that watch is on, else the silence's.
  std::string NativeCause() const;
  bool Watching() const;

 private:
  std::chrono::milliseconds noData_;
  std::int64_t minRate_;
  std::chrono::milliseconds window_;
  Clock::time_point lastByte_;
  std::int64_t lastCount_ = 0;
  // (time, bytes received) samples, oldest first; the first one at least a window old
  // is the base of the average.
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// "30 s" for whole seconds, else "300 ms".
std::string DurationText(std::chrono::milliseconds d);

// Milliseconds left until deadline, at least 1; nullopt without a deadline.
std::optional<long long> RemainingMs(const std::optional<Clock::time_point>& deadline);

bool EqualFoldAscii(std::string_view a, std::string_view b);
// s without the spaces and tabs around it (HTTP's optional white space).
std::string_view TrimOws(std::string_view s);

// A proxy address as a log may show it: scheme://host:port, without credentials or path.
std::string ProxyForDisplay(std::string_view proxy);

// An error of the exchange, op = method, path = url, path2 "via proxy scheme://host:port"
// when the hop went through a proxy.
HttpError MakeError(HttpStage stage, HttpFailure failure, const Hop& hop, std::int64_t code, std::string message);

// Parses "Name: value" header lines (CR LF or LF separated) after a status line into
// headers; lines without a colon are skipped.
void ParseHeaderLines(std::string_view block, HttpHeaders& headers);

}  // namespace platform::http_internal
