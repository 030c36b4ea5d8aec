// URL references, IP addresses and query escaping, for the few addresses this program
// inspects itself (the HTTP backends take URLs as text). Hand-written and strict because
// no packaged URL parser serves the mingw cross build.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

// A URL reference split into its parts:
//   [scheme ":"] ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment]
struct Url {
  std::string scheme;          // lower-cased; empty for a reference without one
  bool has_authority = false;  // "//" followed the scheme (or started the reference)
  std::string userinfo;        // before the last '@' of the authority, as written
  std::string host;            // as written, without the brackets of an IPv6 literal
  std::string port;            // the digits after ':'; empty when absent or empty
  std::string path;            // as written; without an authority it may be opaque ("a:b")
  std::string query;           // after the first '?', without it
  std::string fragment;        // after the first '#', without it
};

// Parses raw as a URL reference. Refused: control characters anywhere; a first path
// segment with ':' that is no valid scheme ("127.0.0.1:80"); host bytes outside letters,
// digits, "-._~!$&'()*+,;=" and non-ASCII (percent escapes included); an IPv6 literal
// that does not parse; a port that is not decimal or exceeds 65535. The error is a
// short English text.
std::expected<Url, std::string> Parse(std::string_view raw);

// Length of the scheme that starts s, up to its ':' (a letter, then letters, digits, '+', '-'
// or '.'); 0 when s starts with none. Parse and the HTTP layer's redirects read schemes so.
std::size_t SchemeLength(std::string_view s);

// Whether an HTTP request can be sent to raw.
enum class HttpTarget {
  Ok,          // an absolute http or https URL with a host
  Unparsable,  // no URL reference at all (Parse fails): the request cannot be built
  Refused,     // a URL, but without the scheme http or https, or without a host:
               // built, it can only fail in sending
};
struct HttpTargetCheck {
  HttpTarget verdict = HttpTarget::Ok;
  std::string why;  // the reason, empty for Ok
};
HttpTargetCheck CheckHttpTarget(std::string_view raw);

// Escapes s for a query component: letters, digits and "-_.~" stay, a space becomes
// '+', every other byte becomes '%' and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);

// An IP address in its 16-byte form (IPv4 as ::ffff:a.b.c.d).
using IpBytes = std::array<std::uint8_t, 16>;

// Dotted-decimal IPv4 (four fields, no leading zeros) or textual IPv6 (with "::" and a
// trailing dotted IPv4 part). Zones ("%eth0") are not addresses.
std::optional<IpBytes> ParseIP(std::string_view s);
// 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool IsLoopback(const IpBytes& ip);

}  // namespace base::url
