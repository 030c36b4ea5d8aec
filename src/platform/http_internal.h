// The part of an HTTP exchange that differs per backend: one request, one response,
// no redirects followed. Redirects, proxies, deadlines and address checks live in
// http.cpp and are the same for both backends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
  const std::function<bool()>* canceled = nullptr;  // may be null or empty
};

// Sends one hop. The backend fills status, headers and url of the final (non-1xx)
// response and calls on_head; if on_head returns false the exchange ends there with
// success. Body pieces of at most kHttpChunkSize bytes go to on_data (which may be
// empty). Errors carry HttpStage::Body once on_head has returned true, Send before.
HttpResult<HttpResponse> SendHop(const Hop& hop, const std::function<bool(HttpResponse&)>& on_head,
                                 const std::function<bool(std::string_view)>& on_data);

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
