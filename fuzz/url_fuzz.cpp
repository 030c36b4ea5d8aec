// libFuzzer target for the strict URL parser, the IP address parser and query escaping: any
// bytes as a URL, an address and a query value. What parses must name itself again.
// Build and run (see fuzz/CMakeLists.txt):
//   cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
//   cmake --build build/fuzz --target url_fuzz
//   mkdir -p build/fuzz/corpus-url
//   build/fuzz/url_fuzz -max_total_time=120 -dict=fuzz/url.dict build/fuzz/corpus-url fuzz/corpus/url
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"

namespace {

using namespace base::url;

void check(bool ok) {
  if (!ok) std::abort();
}

bool sameUrl(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.has_authority == b.has_authority && a.userinfo == b.userinfo && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

// The reference written back from its parts; an IPv6 host (the only kind with ':') in brackets.
std::string compose(const Url& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.has_authority) {
    s += "//";
    if (!u.userinfo.empty()) s += u.userinfo + "@";
    s += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!u.port.empty()) s += ":" + u.port;
  }
  s += u.path;
  if (!u.query.empty()) s += "?" + u.query;
  if (!u.fragment.empty()) s += "#" + u.fragment;
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // QueryEscape writes upper case only
}

// Undoes QueryEscape; false when out is not its form.
bool unescape(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~') {
      out += c;
    } else {
      return false;
    }
  }
  return true;
}

// All eight groups in hexadecimal, nothing compressed: another spelling of the same address.
std::string longIPv6(const IpBytes& ip) {
  std::string s;
  for (std::size_t i = 0; i < 16; i += 2) {
    char group[8];
    std::snprintf(group, sizeof group, "%s%x", i ? ":" : "", ip[i] << 8 | ip[i + 1]);
    s += group;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const auto url = Parse(in);
  const HttpTargetCheck target = CheckHttpTarget(in);
  check((target.verdict == HttpTarget::Unparsable) == !url);
  check((target.verdict == HttpTarget::Ok) == target.why.empty());
  if (url) {
    check(SchemeLength(in) == url->scheme.size());
    check(std::none_of(url->scheme.begin(), url->scheme.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    check(target.verdict == ((url->scheme == "http" || url->scheme == "https") && !url->host.empty()
                                 ? HttpTarget::Ok
                                 : HttpTarget::Refused));
    const auto again = Parse(compose(*url));
    check(again.has_value() && sameUrl(*again, *url));
  }

  const std::string escaped = QueryEscape(in);
  std::string unescaped;
  check(escaped.size() <= 3 * in.size() && unescape(escaped, unescaped) && unescaped == in);

  if (const auto ip = ParseIP(in)) {
    if (in.find(':') == std::string_view::npos) {
      // Dotted IPv4 without leading zeros has one spelling: the address's own.
      check(std::all_of(ip->begin(), ip->begin() + 10, [](std::uint8_t b) { return b == 0; }) && (*ip)[10] == 0xFF &&
            (*ip)[11] == 0xFF);
      char dotted[16];
      std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", (*ip)[12], (*ip)[13], (*ip)[14], (*ip)[15]);
      check(in == dotted);
      check(IsLoopback(*ip) == ((*ip)[12] == 127));
    } else {
      const auto again = ParseIP(longIPv6(*ip));
      check(again && *again == *ip);
    }
  }
  return 0;
}
