// One HTTP(S) exchange: libcurl on POSIX, WinHTTP on Windows.
//
// HttpSend sends one request and streams the final response's body to the caller.
// Redirects (301, 302, 303, 307, 308 with a Location) are followed here, the same way on
// both backends, up to HttpRequest::max_redirects; one from https to plain http is refused
// (HttpFailure::RefusedRedirect, "refused redirect from https to plain http: <address>").
// The server certificate is always checked against the system's trust store (POSIX: the CA
// bundle libcurl was built with, or the file named by CURL_CA_BUNDLE or SSL_CERT_FILE, and
// SSL_CERT_DIR; Windows: the system certificate store); nothing here can turn that check off.
//
// Proxies come from the environment, per request and per redirect hop: HTTPS_PROXY or
// https_proxy for https addresses, HTTP_PROXY or http_proxy for http addresses, minus the
// hosts that NO_PROXY or no_proxy names; localhost and loopback addresses are always
// reached directly. When no variable is set for the scheme, the Windows backend uses the
// system's proxy settings (automatic proxy on Windows 8.1 and later, else the WinHTTP
// default); POSIX connects directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// The largest piece of body handed to HttpHandler::on_data. Each backend receives into a
// single buffer of this size.
inline constexpr std::size_t kHttpChunkSize = 32768;

struct HttpHeader {
  std::string name;
  std::string value;
};

// Headers in the order they arrived. Lookups ignore the letter case of ASCII names.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  // The first value under name, if there is one.
  std::optional<std::string> Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value under name, in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<HttpHeader>& All() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<HttpHeader> list_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;                  // absolute http:// or https:// address
  std::vector<HttpHeader> headers;  // sent as given, after the backend's own defaults
  std::string body;                 // sent with its length when not empty (always for POST and PUT)
  // The whole exchange: connection, response headers and the entire body, across every
  // redirect hop. Zero means no limit.
  std::chrono::milliseconds timeout{0};
  int max_redirects = 10;
  // A transfer that stalls fails as HttpFailure::Other, at the stage it reached: no byte
  // (head or body) for no_data_limit, or fewer than min_bytes_per_second on average over
  // the last low_speed_window. The message names the cause, as in "no data for 30 s" or
  // "below 1 KiB/s for 60 s". Zero turns either watch off.
  std::chrono::milliseconds no_data_limit{0};
  std::int64_t min_bytes_per_second = 0;
  std::chrono::milliseconds low_speed_window{0};
  // Asked repeatedly during the exchange, possibly from another thread; true ends the
  // exchange with HttpFailure::Canceled. Wire it to the caller's request context.
  std::function<bool()> canceled;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  // The length the server declared for the body; has_content_length is false when it
  // declared none (chunked or close-delimited bodies).
  bool has_content_length = false;
  std::int64_t content_length = 0;
  std::string url;  // the address that answered, after redirects
};

// How far the exchange got when it failed.
enum class HttpStage {
  Build,  // the address could not be parsed; nothing was sent
  Send,   // no final response: connection, TLS, time-out, redirects, cancellation
  Body,   // the response head was delivered; reading the body failed
};

enum class HttpFailure {
  Other,             // connection, TLS, protocol or a body shorter than declared
  Timeout,           // HttpRequest::timeout passed
  Canceled,          // HttpRequest::canceled said so
  TooManyRedirects,  // more than HttpRequest::max_redirects redirects
  RefusedRedirect,   // a redirect from https to plain http: asking again gets the same answer
  Aborted,           // on_data returned false
};

struct HttpError {
  HttpStage stage = HttpStage::Send;
  HttpFailure failure = HttpFailure::Other;
  // op is the method, path the address, path2 "via proxy http://host:port" when the
  // request went through a proxy of the environment (credentials left out), code the
  // backend's own code (CURLcode or a WinHTTP error), message its text (on Windows with
  // "(WinHTTP error N)" at the end).
  SysError sys;

  std::string Text() const { return sys.Text(); }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct HttpHandler {
  // Called once with the final response (status, headers, declared length) before any
  // of its body. Returning false ends the exchange there, successfully, without reading
  // the body. May be empty: the body is read.
  std::function<bool(const HttpResponse&)> on_response;
  // Called with each piece of the body in order, never empty, at most kHttpChunkSize
  // bytes. Returning false ends the exchange with HttpStage::Body and
  // HttpFailure::Aborted. May be empty: the body is discarded.
  std::function<bool(std::string_view)> on_data;
};

// Sends request and streams the final response to handler; blocks until the exchange
// ends. On success the returned response is the one on_response saw.
[[nodiscard]] HttpResult<HttpResponse> HttpSend(const HttpRequest& request, const HttpHandler& handler);

// HttpSend collecting the body. A body longer than max_body fails as Aborted.
struct HttpFetched {
  HttpResponse response;
  std::string body;
};
[[nodiscard]] HttpResult<HttpFetched> HttpFetch(const HttpRequest& request,
                                                std::size_t max_body = std::size_t{64} << 20);

// The proxy for a request to url by the environment rules above: the proxy address
// (scheme added when missing, "http://host:port"), "" to connect directly, or nullopt
// when no variable is set for the url's scheme. getenv reads one variable (exposed for
// tests).
std::optional<std::string> HttpProxyFor(std::string_view url,
                                        const std::function<std::optional<std::string>(const std::string&)>& getenv);

}  // namespace platform
