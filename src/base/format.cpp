#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/unicode.h"
#include "base/utf8.h"

namespace base {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
};

const char* typeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::String:
      return "string";
    case FmtArg::Kind::Int:
      return "int";
    case FmtArg::Kind::Uint:
      return "uint";
    case FmtArg::Kind::Bool:
      return "bool";
    case FmtArg::Kind::Float:
      return "float64";
    case FmtArg::Kind::Error:
    case FmtArg::Kind::NilError:
      return "error";
  }
  return "?";
}

std::string floatText(double d, char verb, int precision) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::to_chars_result r;
  if (verb == 'f') {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, precision < 0 ? 6 : precision);
  } else if (verb == 'e') {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, precision < 0 ? 6 : precision);
  } else if (precision >= 0) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, precision);
  } else {
    // Shortest text that reads back the same; like Go's %v, the exponent form is used
    // when the decimal exponent is below -4 or at least 6 (1e+06, but 123456).
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    if (r.ec != std::errc()) return "%!(BADFLOAT)";
    const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    int exp = 0;
    const std::size_t e = sci.find('e');
    if (e != std::string_view::npos) {
      const char* first = sci.data() + e + 1;
      if (*first == '+') ++first;
      std::from_chars(first, sci.data() + sci.size(), exp);
    }
    if (exp < -4 || exp >= 6) return std::string(sci);
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  if (r.ec != std::errc()) return "%!(BADFLOAT)";
  return std::string(buf, r.ptr);
}

// Width counts runes, as in Go.
int runeCount(std::string_view s) {
  int n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(DecodeRune(s).width);
  return n;
}

void pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  const int len = runeCount(body);
  if (sp.width <= len) {
    out += body;
    return;
  }
  const std::size_t n = static_cast<std::size_t>(sp.width - len);
  if (sp.minus) {
    out += body;
    out.append(n, ' ');
  } else if (sp.zero && numeric) {
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, signLen);
    out.append(n, '0');
    out.append(body, signLen);
  } else {
    out.append(n, ' ');
    out += body;
  }
}

std::string intText(const FmtArg& a, int base, bool upper, const Spec& sp) {
  bool neg = false;
  std::uint64_t mag;
  if (a.kind() == FmtArg::Kind::Int) {
    neg = a.i() < 0;
    mag = neg ? (~static_cast<std::uint64_t>(a.i()) + 1) : static_cast<std::uint64_t>(a.i());
  } else {
    mag = a.u();
  }
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (char& c : digits) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision) {
    digits.insert(0, static_cast<std::size_t>(sp.precision) - digits.size(), '0');
  }
  std::string out = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (sp.sharp && base == 16) out += upper ? "0X" : "0x";
  out += digits;
  return out;
}

std::string hexBytes(std::string_view s, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* d = upper ? kUpper : kLower;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

void badVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind() == FmtArg::Kind::NilError) {
    out += "<nil>";
  } else {
    out += typeName(a);
    out += '=';
    out += DefaultText(a);
  }
  out += ')';
}

void formatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  std::string body;
  bool numeric = false;
  switch (verb) {
    case 'v':
    case 'w':
      if (a.kind() == K::Float) {
        body = floatText(a.d(), 'g', sp.precision);
        numeric = true;
      } else if (a.kind() == K::Int || a.kind() == K::Uint) {
        body = intText(a, 10, false, sp);
        numeric = true;
      } else {
        body = DefaultText(a);
      }
      break;
    case 's':
      if (a.kind() == K::String || a.kind() == K::Error) {
        body = std::string(a.str());
        if (sp.precision >= 0) {
          // Precision counts runes.
          std::string_view rest = body;
          std::size_t bytes = 0;
          for (int n = 0; n < sp.precision && !rest.empty(); ++n) {
            const auto r = DecodeRune(rest);
            bytes += r.width;
            rest.remove_prefix(r.width);
          }
          body.resize(bytes);
        }
      } else if (a.kind() == K::NilError) {
        body = "%!s(<nil>)";
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'd':
      if (a.kind() == K::Int || a.kind() == K::Uint) {
        body = intText(a, 10, false, sp);
        numeric = true;
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'x':
    case 'X':
      if (a.kind() == K::Int || a.kind() == K::Uint) {
        body = intText(a, 16, verb == 'X', sp);
        numeric = true;
      } else if (a.kind() == K::String || a.kind() == K::Error) {
        body = hexBytes(a.str(), verb == 'X');
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'o':
    case 'b':
      if (a.kind() == K::Int || a.kind() == K::Uint) {
        body = intText(a, verb == 'o' ? 8 : 2, false, sp);
        numeric = true;
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'q':
      if (a.kind() == K::String || a.kind() == K::Error) {
        body = Quote(a.str());
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 't':
      if (a.kind() == K::Bool) {
        body = a.b() ? "true" : "false";
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.kind() == K::Float) {
        body = floatText(a.d(), verb == 'F' ? 'f' : verb, sp.precision);
        if (sp.plus && a.d() >= 0) body.insert(0, "+");
        numeric = true;
      } else {
        badVerb(out, verb, a);
        return;
      }
      break;
    default:
      badVerb(out, verb, a);
      return;
  }
  pad(out, body, sp, numeric);
}

}  // namespace

std::string DefaultText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::String:
    case FmtArg::Kind::Error:
      return std::string(a.str());
    case FmtArg::Kind::NilError:
      return "<nil>";
    case FmtArg::Kind::Bool:
      return a.b() ? "true" : "false";
    case FmtArg::Kind::Int:
      return std::to_string(a.i());
    case FmtArg::Kind::Uint:
      return std::to_string(a.u());
    case FmtArg::Kind::Float:
      return floatText(a.d(), 'g', -1);
  }
  return {};
}

std::string FormatArgs(std::string_view f, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  auto next = args.begin();
  std::size_t i = 0;
  while (i < f.size()) {
    const std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < f.size(); ++i) {
      const char c = f[i];
      if (c == '-')
        sp.minus = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    auto readNum = [&](int& v) {
      int n = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 100000) {
        n = n * 10 + (f[i] - '0');
        ++i;
        any = true;
      }
      if (any) v = n;
      return any;
    };
    readNum(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (!readNum(sp.precision)) sp.precision = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    const auto vr = DecodeRune(f.substr(i));
    const char verb = vr.rune < 0x80 ? static_cast<char>(vr.rune) : '?';
    i += vr.width;
    if (vr.rune == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      if (vr.rune < 0x80)
        out += verb;
      else
        AppendRune(out, vr.rune);
      out += "(MISSING)";
      continue;
    }
    formatOne(out, verb, sp, *next);
    ++next;
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += typeName(*next);
      out += '=';
      out += DefaultText(*next);
    }
    out += ')';
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view raw = s.substr(0, d.width);
    s.remove_prefix(d.width);
    if (!d.valid) {
      const auto b = static_cast<unsigned char>(raw[0]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    char buf[12];
    if (r < ' ' || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
