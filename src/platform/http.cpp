#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/unicode.h"
#include "base/url.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/http_internal.h"

namespace platform {

namespace http_internal {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<long long> RemainingMs(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return std::max<long long>(left, 1);
}

std::string ProxyForDisplay(std::string_view proxy) {
  std::string_view scheme = "http";
  if (const std::size_t sep = proxy.find("://"); sep != std::string_view::npos) {
    scheme = proxy.substr(0, sep);
    proxy.remove_prefix(sep + 3);
  }
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  // user:password@ stays out of every text that may reach a log.
  if (const std::size_t at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  return std::string(scheme) + "://" + std::string(proxy);
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

StallWatch::StallWatch(const Hop& hop, Clock::time_point start)
    : noData_(hop.no_data_limit), minRate_(hop.min_bytes_per_second), window_(hop.low_speed_window), lastByte_(start) {
  samples_.emplace_back(start, 0);
}

bool StallWatch::Watching() const { return noData_.count() > 0 || (minRate_ > 0 && window_.count() > 0); }

std::string StallWatch::NativeCause() const {
  if (minRate_ > 0 && window_.count() > 0) {
    const std::string rate =
        minRate_ % 1024 == 0 ? std::to_string(minRate_ / 1024) + " KiB/s" : std::to_string(minRate_) + " B/s";
    return "below " + rate + " for " + DurationText(window_);
  }
  return "no data for " + DurationText(noData_);
}

std::optional<std::string> StallWatch::Check(Clock::time_point now, std::int64_t received) {
  if (received != lastCount_) {
    lastCount_ = received;
    lastByte_ = now;
  }
  if (noData_.count() > 0 && now - lastByte_ >= noData_) return "no data for " + DurationText(noData_);
  if (minRate_ <= 0 || window_.count() <= 0) return std::nullopt;
  // A sample every sixteenth of the window keeps the average sliding at little cost.
  if (now - samples_.back().first >= window_ / 16) samples_.emplace_back(now, received);
  while (samples_.size() >= 2 && now - samples_[1].first >= window_) samples_.pop_front();
  const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - samples_.front().first);
  if (age < window_) return std::nullopt;
  const std::int64_t bytes = received - samples_.front().second;
  if (bytes * 1000 < minRate_ * age.count()) return NativeCause();
  return std::nullopt;
}

HttpError MakeError(HttpStage stage, HttpFailure failure, const Hop& hop, std::int64_t code, std::string message) {
  HttpError e;
  e.stage = stage;
  e.failure = failure;
  e.sys.op = hop.method;
  e.sys.path = hop.url;
  // A proxy that does not answer looks like a server that does not: say which was asked.
  if (hop.proxy && !hop.proxy->empty()) e.sys.path2 = "via proxy " + ProxyForDisplay(*hop.proxy);
  e.sys.code = code;
  e.sys.message = std::move(message);
  return e;
}

void ParseHeaderLines(std::string_view block, HttpHeaders& headers) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;  // status line, blank line
    headers.Add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
}

}  // namespace http_internal

using http_internal::EqualFoldAscii;
using http_internal::TrimOws;

void HttpHeaders::Add(std::string name, std::string value) { list_.push_back({std::move(name), std::move(value)}); }

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& h : list_) {
    if (EqualFoldAscii(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool HttpHeaders::Has(std::string_view name) const { return Get(name).has_value(); }

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : list_) {
    if (EqualFoldAscii(h.name, name)) out.push_back(h.value);
  }
  return out;
}

namespace {

using http_internal::Clock;
using http_internal::Hop;

// An absolute address split into its parts. Only what the exchange needs: the scheme
// and host decide the proxy, the rest is kept to resolve redirects.
struct Url {
  std::string scheme;     // lower case
  std::string authority;  // userinfo@host:port as written
  std::string host;       // without brackets, lower case
  std::string port;       // digits; empty for the scheme's default
  std::string path;       // from the first '/', may be empty
  std::string query;      // with its '?', may be empty

  std::string text() const { return scheme + "://" + authority + path + query; }
  std::string effectivePort() const {
    if (!port.empty()) return port;
    return scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  }
};

// Parses an absolute scheme://authority/path?query#fragment address; the fragment is
// dropped. The reason for a failure goes to *why. Laxer than base::url::Parse, which the
// callers apply to the first address: a redirect's Location is followed whenever scheme,
// host and port can be read (userinfo and host bytes are not held to RFC 3986, a port is
// any decimal up to 65535, leading zeros included), with the error texts HTTP errors carry.
std::optional<Url> parseUrl(std::string_view s, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<Url> {
    if (why) *why = reason;
    return std::nullopt;
  };
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("invalid control character in address");
  }
  const std::size_t n = base::url::SchemeLength(s);
  if (n == 0) return fail("missing protocol scheme");
  Url u;
  u.scheme = base::ToLowerAscii(s.substr(0, n));
  s.remove_prefix(n + 1);
  if (!s.starts_with("//")) return fail("missing host");
  s.remove_prefix(2);
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  const std::size_t end = s.find_first_of("/?");
  u.authority = std::string(s.substr(0, end));
  s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  const std::size_t q = s.find('?');
  u.path = std::string(s.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(s.substr(q));

  std::string_view hostport = u.authority;
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport.remove_prefix(at + 1);
  std::string_view port;
  if (hostport.starts_with("[")) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.host = base::ToLowerAscii(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("invalid character after host");
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = hostport.rfind(':');
    u.host = base::ToLowerAscii(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (u.host.empty()) return fail("missing host");
  for (char c : u.host) {
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}' || c == ':' || c == '/') {
      if (c == ':' && u.authority.find('[') != std::string::npos) continue;  // IPv6 literal
      return fail("invalid character in host name");
    }
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return fail("invalid port");
    u.port = std::string(port);
  }
  return u;
}

// RFC 3986 5.2.4: removes "." and ".." segments from an absolute path.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// The absolute address that a Location value names, relative to base (RFC 3986 5.2.2).
std::string resolveReference(const Url& base, std::string_view ref) {
  if (auto hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  if (base::url::SchemeLength(ref) > 0) return std::string(ref);
  if (ref.starts_with("//")) return base.scheme + ":" + std::string(ref);
  const std::string root = base.scheme + "://" + base.authority;
  if (ref.empty()) return base.text();
  if (ref.starts_with("?")) return root + base.path + std::string(ref);
  const std::size_t q = ref.find('?');
  std::string_view refPath = ref.substr(0, q);
  std::string_view refQuery = q == std::string_view::npos ? std::string_view() : ref.substr(q);
  std::string merged;
  if (refPath.starts_with("/")) {
    merged = std::string(refPath);
  } else if (base.path.empty()) {
    merged = "/" + std::string(refPath);
  } else {
    merged = base.path.substr(0, base.path.rfind('/') + 1) + std::string(refPath);
  }
  return root + removeDotSegments(merged) + std::string(refQuery);
}

// Percent-escapes the bytes of path and query that may not appear in a request line
// (spaces, non-ASCII), leaving existing escapes alone.
std::string escapeTarget(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

// A dotted IPv4 address as one number, for the proxy choice. Unlike base::url::ParseIP it
// reads fields with leading zeros as decimal ("127.0.0.01" is loopback here), and IPv6 hosts
// are compared as text: the proxy choice has always worked so.
std::optional<std::uint32_t> parseIPv4(std::string_view s) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    unsigned part = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), part);
    if (ec != std::errc() || p == s.data() || part > 255) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    value = (value << 8) | part;
  }
  if (!s.empty()) return std::nullopt;
  return value;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  if (auto v4 = parseIPv4(host)) return (*v4 >> 24) == 127;
  return host == "::1";
}

// One NO_PROXY entry against a host and port (Go's net/http rules).
bool noProxyMatches(std::string entry, const Url& u) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    // A CIDR block; IPv4 only.
    auto net = parseIPv4(std::string_view(entry).substr(0, slash));
    auto ip = parseIPv4(u.host);
    unsigned bits = 0;
    std::string_view b = std::string_view(entry).substr(slash + 1);
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (!net || !ip || ec != std::errc() || p != b.data() + b.size() || bits > 32) return false;
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (*net & mask) == (*ip & mask);
  }
  std::string host = entry, port;
  if (entry.starts_with("[")) {
    const std::size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const std::size_t colon = entry.find(':');
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
  if (!port.empty() && port != u.effectivePort()) return false;
  if (host.starts_with("*.")) host.erase(0, 1);
  if (host.empty()) return false;
  if (parseIPv4(host) || host.find(':') != std::string::npos) return host == u.host;
  if (host.starts_with(".")) return u.host.ends_with(host) || u.host == host.substr(1);
  return u.host == host || u.host.ends_with("." + host);
}

std::optional<std::string> firstSet(const std::function<std::optional<std::string>(const std::string&)>& getenv,
                                    const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    if (auto v = getenv(name); v && !TrimOws(*v).empty()) return std::string(TrimOws(*v));
  }
  return std::nullopt;
}

std::optional<std::string> proxyFor(const Url& u,
                                    const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  std::optional<std::string> proxy;
  if (u.scheme == "https") {
    proxy = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (u.scheme == "http") {
    proxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  }
  if (!proxy) return std::nullopt;
  if (isLoopback(u.host)) return std::string();
  if (auto noProxy = firstSet(getenv, "NO_PROXY", "no_proxy")) {
    std::string_view list = *noProxy;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string entry = base::ToLowerAscii(TrimOws(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!entry.empty() && noProxyMatches(entry, u)) return std::string();
    }
  }
  // A bare host:port means an HTTP proxy.
  const std::size_t n = base::url::SchemeLength(*proxy);
  const std::string scheme = base::ToLowerAscii(std::string_view(*proxy).substr(0, n));
  if (n == 0 || !std::string_view(*proxy).substr(n).starts_with("://") ||
      (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")) {
    proxy = "http://" + *proxy;
  }
  return proxy;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The declared body length: Content-Length unless the body is chunked.
void setDeclaredLength(HttpResponse& r) {
  r.has_content_length = false;
  r.content_length = 0;
  const std::optional<std::string> te = r.headers.Get("Transfer-Encoding");
  if (te && !EqualFoldAscii(TrimOws(*te), "identity")) return;
  const std::optional<std::string> cl = r.headers.Get("Content-Length");
  if (!cl) return;
  std::string_view v = TrimOws(*cl);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty() || n < 0) return;
  r.has_content_length = true;
  r.content_length = n;
}

// The next hop to the address url: its target escaped, its proxy decided, and its body
// sent when it has one or the method always carries one.
void aimHop(Hop& hop, const Url& url, const std::string& body) {
  hop.url = url.scheme + "://" + url.authority + escapeTarget(url.path) + escapeTarget(url.query);
  hop.proxy = proxyFor(url, [](const std::string& name) { return GetEnv(name); });
  hop.send_body = !body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
}

// Why the hop is not sent, if it is not: a scheme other than http and https, a request
// already cancelled, or its deadline passed.
std::optional<HttpError> refusedHop(const HttpRequest& request, const Hop& hop, const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return http_internal::MakeError(HttpStage::Send, HttpFailure::Other, hop, 0,
                                    "unsupported protocol scheme \"" + url.scheme + "\"");
  }
  if (request.canceled && request.canceled()) {
    return http_internal::MakeError(HttpStage::Send, HttpFailure::Canceled, hop, 0, "request canceled");
  }
  if (hop.deadline && Clock::now() >= *hop.deadline) {
    return http_internal::MakeError(HttpStage::Send, HttpFailure::Timeout, hop, 0, "request timed out");
  }
  return std::nullopt;
}

// A redirect that a hop was answered with.
struct Redirect {
  int status = 0;
  std::optional<std::string> location;
};

// Sends one hop. A redirect's head goes to *redirect, and its body is of no interest;
// any other response goes to the handler.
HttpResult<HttpResponse> sendHop(const Hop& hop, const HttpHandler& handler, Redirect& redirect) {
  auto onHead = [&](HttpResponse& r) {
    setDeclaredLength(r);
    std::optional<std::string> location = r.headers.Get("Location");
    if (isRedirect(r.status) && location) {
      redirect = {r.status, std::move(location)};
      return false;
    }
    return handler.on_response ? handler.on_response(r) : true;
  };
  return http_internal::SendHop(hop, onHead, handler.on_data);
}

// The address a redirect's Location names, resolved against the address it came from.
HttpResult<Url> redirectTarget(const Hop& hop, const Url& from, const std::string& location) {
  std::string why;
  auto next = parseUrl(resolveReference(from, TrimOws(location)), &why);
  if (!next) {
    return std::unexpected(http_internal::MakeError(HttpStage::Send, HttpFailure::Other, hop, 0,
                                                    "failed to parse Location header \"" + location + "\": " + why));
  }
  // What came over TLS does not go on in the clear, where anyone on the way may change it.
  if (from.scheme == "https" && next->scheme == "http") {
    return std::unexpected(http_internal::MakeError(HttpStage::Send, HttpFailure::RefusedRedirect, hop, 0,
                                                    "refused redirect from https to plain http: " + next->text()));
  }
  return std::move(*next);
}

// What the request keeps when it follows a redirect with status from one address to the next.
void followRedirect(int status, const Url& from, const Url& to, Hop& hop, std::vector<HttpHeader>& headers,
                    std::string& body) {
  // 301, 302 and 303 turn a POST (anything but GET and HEAD) into a GET without body;
  // 307 and 308 repeat the request as it was.
  if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" && hop.method != "HEAD") {
    hop.method = "GET";
    body.clear();
    std::erase_if(headers, [](const HttpHeader& h) {
      return EqualFoldAscii(h.name, "Content-Type") || EqualFoldAscii(h.name, "Content-Length");
    });
  }
  // Credentials meant for one host are not handed to another.
  if (to.host != from.host) {
    std::erase_if(headers, [](const HttpHeader& h) {
      return EqualFoldAscii(h.name, "Authorization") || EqualFoldAscii(h.name, "Www-Authenticate") ||
             EqualFoldAscii(h.name, "Cookie") || EqualFoldAscii(h.name, "Cookie2");
    });
  }
}

}  // namespace

std::optional<std::string> HttpProxyFor(std::string_view url,
                                        const std::function<std::optional<std::string>(const std::string&)>& getenv) {
  auto u = parseUrl(url, nullptr);
  if (!u) return std::nullopt;
  return proxyFor(*u, getenv);
}

HttpResult<HttpResponse> HttpSend(const HttpRequest& request, const HttpHandler& handler) {
  Hop hop;
  hop.method = request.method.empty() ? "GET" : request.method;
  hop.url = request.url;
  hop.canceled = &request.canceled;
  if (request.timeout.count() > 0) hop.deadline = Clock::now() + request.timeout;
  hop.no_data_limit = request.no_data_limit;
  hop.min_bytes_per_second = request.min_bytes_per_second;
  hop.low_speed_window = request.low_speed_window;

  std::string why;
  auto url = parseUrl(request.url, &why);
  if (!url) return std::unexpected(http_internal::MakeError(HttpStage::Build, HttpFailure::Other, hop, 0, why));

  std::vector<HttpHeader> headers = request.headers;
  std::string body = request.body;
  hop.headers = &headers;
  hop.body = &body;
  for (int redirects = 0;;) {
    aimHop(hop, *url, body);
    if (auto refused = refusedHop(request, hop, *url)) return std::unexpected(*refused);
    Redirect redirect;
    auto result = sendHop(hop, handler, redirect);
    if (!result || !redirect.location) return result;

    if (++redirects > request.max_redirects) {
      return std::unexpected(
          http_internal::MakeError(HttpStage::Send, HttpFailure::TooManyRedirects, hop, 0,
                                   "stopped after " + std::to_string(request.max_redirects) + " redirects"));
    }
    auto next = redirectTarget(hop, *url, *redirect.location);
    if (!next) return std::unexpected(next.error());
    followRedirect(redirect.status, *url, *next, hop, headers, body);
    url = std::move(*next);
  }
}

HttpResult<HttpFetched> HttpFetch(const HttpRequest& request, std::size_t max_body) {
  HttpFetched out;
  HttpHandler handler;
  handler.on_data = [&](std::string_view piece) {
    if (out.body.size() + piece.size() > max_body) return false;
    out.body.append(piece);
    return true;
  };
  auto r = HttpSend(request, handler);
  if (!r) return std::unexpected(r.error());
  out.response = std::move(*r);
  return out;
}

}  // namespace platform
