/*
 * Splits a URL by cutting pieces off one string view in a fixed order: fragment, scheme, query,
 * authority, and what is left is the path. Parse hands the authority to parseAuthority, which
 * checks a bracketed host through ParseIP; CheckHttpTarget adds the demands of an HTTP request on
 * top of Parse. Parts are kept as written, percent escapes included, except that the scheme is
 * lower-cased. IP addresses of both families end up in one 16-byte form, which IsLoopback reads.
 */
#include "base/url.h"

#include <algorithm>

#include "base/unicode.h"

namespace base::url {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool validPort(std::string_view port) {
  // The five-digit limit keeps value at 99999 or less, so the sum can't overflow. An empty port
  // passes, so "host:" is accepted.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), isDigit)) return false;
  int value = 0;
  for (char c : port) value = value * 10 + (c - '0');
  return value <= 65535;
}

bool validUserinfo(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@') continue;
    if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

std::expected<void, std::string> parseAuthority(std::string_view auth, Url* u) {
  // The last '@' ends the userinfo, so "a@b@host" gives userinfo "a@b" and host "host";
  // validUserinfo lets '@' through for this.
  if (const std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(auth.substr(0, at))) return std::unexpected(std::string("invalid userinfo"));
    u->userinfo = std::string(auth.substr(0, at));
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth, port;
  bool has_port = false;
  if (auth.starts_with('[')) {
    const std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("missing ']' in host"));
    host = auth.substr(1, close - 1);
    const std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(std::string("invalid character after ']' in host"));
      port = after.substr(1);
      has_port = true;
    }
    // An IPv6 literal, optionally with a zone written as "%25zone".
    std::string_view addr = host;
    if (const std::size_t pct = host.find('%'); pct != std::string_view::npos) {
      // In "fe80::1%25eth0" the '%' is at 7 and the size is 14, not 10, so a zone name follows.
      // ParseIP gets just "fe80::1", while u->host keeps the zone.
      if (!host.substr(pct).starts_with("%25") || host.size() == pct + 3) {
        return std::unexpected(std::string("invalid zone in IPv6 literal"));
      }
      addr = host.substr(0, pct);
    }
    if (addr.find(':') == std::string_view::npos || !ParseIP(addr)) {
      return std::unexpected(std::string("invalid IPv6 literal"));
    }
  } else {
    // An IPv6 address without brackets fails below: "::1" splits into host ":" and port "1", and
    // ':' is not allowed in a host name.
    if (const std::size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      has_port = true;
    }
    for (char c : host) {
      if (isUnreserved(c) || isSubDelim(c) || static_cast<unsigned char>(c) >= 0x80) continue;
      return std::unexpected("invalid character '" + std::string(1, c) + "' in host name");
    }
  }
  if (has_port && !validPort(port)) return std::unexpected("invalid port \":" + std::string(port) + "\"");
  u->host = std::string(host);
  u->port = std::string(port);
  return {};
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // Up to four digits are read so that "1234" is seen as too long, and value stays at 9999 or
    // less.
    std::size_t n = 0;
    int value = 0;
    while (n < s.size() && n < 4 && isDigit(s[n])) value = value * 10 + (s[n++] - '0');
    // Leading zeros are refused: some readers take them as octal.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[static_cast<std::size_t>(field)] = static_cast<std::uint8_t>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

std::optional<IpBytes> parseIPv6(std::string_view s) {
  IpBytes ip{};
  int ellipsis = -1;  // byte index where "::" stands
  std::size_t i = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && n < 5 && hexValue(s[n]) >= 0) value = value * 16 + static_cast<unsigned>(hexValue(s[n++]));
    if (n == 0 || n > 4) {
      return std::nullopt;
    }
    // A dotted IPv4 part ends the address and fills its last four bytes.
    if (n < s.size() && s[n] == '.') {
      if (i + 4 > 16 || (ellipsis < 0 && i != 12)) return std::nullopt;
      auto v4 = parseIPv4(s);
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + static_cast<std::ptrdiff_t>(i));
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<std::uint8_t>(value >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(value);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    // A lone trailing colon, as in "1:", is refused here, which also ensures that s[0] exists
    // after the next step.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Move the groups after "::" to the end and zero the gap.
    const std::size_t e = static_cast<std::size_t>(ellipsis), tail = i - e, gap = 16 - i;
    // For "1::2", i is 4, e 2, tail 2 and gap 12: bytes 2 and 3 move to 14 and 15, then 2 to 13
    // are cleared. Copying from the back keeps overlapping bytes from being overwritten before
    // they are read.
    for (std::size_t k = 0; k < tail; ++k) ip[15 - k] = ip[i - 1 - k];
    for (std::size_t k = 0; k < gap; ++k) ip[e + k] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

}  // namespace

std::expected<Url, std::string> Parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return std::unexpected(std::string("invalid control character in URL"));
  }
  Url u;
  std::string_view rest = raw;
  // The fragment goes first because it may hold '?', '/' and ':' that must not be taken for
  // delimiters.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const std::size_t n = SchemeLength(rest); n > 0) {
    u.scheme = ToLowerAscii(rest.substr(0, n));
    rest.remove_prefix(n + 1);
  } else {
    const std::string_view first = rest.substr(0, rest.find_first_of("/?"));
    if (first.find(':') != std::string_view::npos) {
      return std::unexpected(std::string("first path segment in URL cannot contain colon"));
    }
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.has_authority = true;
    if (auto r = parseAuthority(auth, &u); !r) return std::unexpected(r.error());
  }
  u.path = std::string(rest);
  return u;
}

// Returns the index of the colon, so 0 means no scheme. "localhost:8080/x" gives 9: Parse then
// takes "localhost" as the scheme and CheckHttpTarget refuses it.
std::size_t SchemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

HttpTargetCheck CheckHttpTarget(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) return {HttpTarget::Unparsable, u.error()};
  if (u->scheme != "http" && u->scheme != "https") {
    return {HttpTarget::Refused, "unsupported protocol scheme \"" + u->scheme + "\""};
  }
  if (u->host.empty()) return {HttpTarget::Refused, "no host in request URL"};
  return {};
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Unsigned, so that bytes from 0x80 up still give an index of 0 to 15 after the shift; the
      // two bytes of U+00E9 become %C3%A9.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::optional<IpBytes> ParseIP(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return parseIPv6(s);
  auto v4 = parseIPv4(s);
  if (!v4) return std::nullopt;
  IpBytes ip{};
  ip[10] = ip[11] = 0xFF;
  std::copy(v4->begin(), v4->end(), ip.begin() + 12);
  return ip;
}

bool IsLoopback(const IpBytes& ip) {
  const bool mapped = std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                      ip[10] == 0xFF && ip[11] == 0xFF;
  if (mapped) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
}

}  // namespace base::url
