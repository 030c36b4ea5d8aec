#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "base/escape.h"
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

bool isInteger(const FmtArg& a) { return a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint; }
bool isText(const FmtArg& a) { return a.kind() == FmtArg::Kind::String || a.kind() == FmtArg::Kind::Error; }

// What one verb prints of its argument before padding, and whether zero padding may go
// after its sign. nullopt when the verb does not fit the argument.
struct Body {
  std::string text;
  bool numeric = false;
};

// %v and %w: numbers as %g and %d print them, anything else its default text.
std::optional<Body> valueBody(const Spec& sp, const FmtArg& a) {
  if (a.kind() == FmtArg::Kind::Float) return Body{floatText(a.d(), 'g', sp.precision), true};
  if (isInteger(a)) return Body{intText(a, 10, false, sp), true};
  return Body{DefaultText(a)};
}

// %s: a string or an error's text, cut to precision runes; a nil error says so.
std::optional<Body> stringBody(const Spec& sp, const FmtArg& a) {
  if (a.kind() == FmtArg::Kind::NilError) return Body{"%!s(<nil>)"};
  if (!isText(a)) return std::nullopt;
  std::string text(a.str());
  if (sp.precision >= 0) {
    // Precision counts runes.
    std::string_view rest = text;
    std::size_t bytes = 0;
    for (int n = 0; n < sp.precision && !rest.empty(); ++n) {
      const auto r = DecodeRune(rest);
      bytes += r.width;
      rest.remove_prefix(r.width);
    }
    text.resize(bytes);
  }
  return Body{std::move(text)};
}

// %d, %o and %b: an integer in base 10, 8 or 2.
std::optional<Body> integerBody(int base, const Spec& sp, const FmtArg& a) {
  if (!isInteger(a)) return std::nullopt;
  return Body{intText(a, base, false, sp), true};
}

// %x and %X: an integer in base 16, or the bytes of a string two digits each.
std::optional<Body> hexBody(char verb, const Spec& sp, const FmtArg& a) {
  if (isInteger(a)) return Body{intText(a, 16, verb == 'X', sp), true};
  if (isText(a)) return Body{hexBytes(a.str(), verb == 'X')};
  return std::nullopt;
}

// %f, %F, %e and %g: a float, with '+' on request.
std::optional<Body> floatBody(char verb, const Spec& sp, const FmtArg& a) {
  if (a.kind() != FmtArg::Kind::Float) return std::nullopt;
  Body body{floatText(a.d(), verb == 'F' ? 'f' : verb, sp.precision), true};
  if (sp.plus && a.d() >= 0) body.text.insert(0, "+");
  return body;
}

std::optional<Body> verbBody(char verb, const Spec& sp, const FmtArg& a) {
  switch (verb) {
    case 'v':
    case 'w':
      return valueBody(sp, a);
    case 's':
      return stringBody(sp, a);
    case 'd':
      return integerBody(10, sp, a);
    case 'o':
      return integerBody(8, sp, a);
    case 'b':
      return integerBody(2, sp, a);
    case 'x':
    case 'X':
      return hexBody(verb, sp, a);
    case 'q':
      if (!isText(a)) return std::nullopt;
      return Body{Quote(a.str())};
    case 't':
      if (a.kind() != FmtArg::Kind::Bool) return std::nullopt;
      return Body{a.b() ? "true" : "false"};
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      return floatBody(verb, sp, a);
    default:
      return std::nullopt;
  }
}

void formatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  const std::optional<Body> body = verbBody(verb, sp, a);
  if (!body) {
    badVerb(out, verb, a);
    return;
  }
  pad(out, body->text, sp, body->numeric);
}

// One flag of a directive into sp; false when c is none.
bool readFlag(char c, Spec& sp) {
  switch (c) {
    case '-':
      sp.minus = true;
      return true;
    case '+':
      sp.plus = true;
      return true;
    case '#':
      sp.sharp = true;
      return true;
    case ' ':
      sp.space = true;
      return true;
    case '0':
      sp.zero = !sp.minus;
      return true;
    default:
      return false;
  }
}

// Decimal digits from f[i] on into v, stopping before they could overflow; false when
// there are none (v then keeps its value).
bool readNumber(std::string_view f, std::size_t& i, int& v) {
  int n = 0;
  bool any = false;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 100000) {
    n = n * 10 + (f[i] - '0');
    ++i;
    any = true;
  }
  if (any) v = n;
  return any;
}

// The flags, width and precision of the directive at f[i]; i is left at its verb.
Spec readSpec(std::string_view f, std::size_t& i) {
  Spec sp;
  while (i < f.size() && readFlag(f[i], sp)) ++i;
  readNumber(f, i, sp.width);
  if (i < f.size() && f[i] == '.') {
    ++i;
    if (!readNumber(f, i, sp.precision)) sp.precision = 0;
  }
  return sp;
}

// A verb that has no argument left: "%!d(MISSING)".
void appendMissing(std::string& out, char32_t verb) {
  out += "%!";
  if (verb < 0x80)
    out += static_cast<char>(verb);
  else
    AppendRune(out, verb);
  out += "(MISSING)";
}

// Arguments that no verb used: "%!(EXTRA int=1, string=x)".
void appendExtra(std::string& out, const FmtArg* next, const FmtArg* end) {
  if (next == end) return;
  out += "%!(EXTRA ";
  for (bool first = true; next != end; ++next, first = false) {
    if (!first) out += ", ";
    out += typeName(*next);
    out += '=';
    out += DefaultText(*next);
  }
  out += ')';
}

// How Quote writes a rune that is not printed as it is: C's short escape where there is
// one, else its number after \x, \u or \U.
void appendRuneEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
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
    const Spec sp = readSpec(f, i);
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one rune.
    const auto vr = DecodeRune(f.substr(i));
    i += vr.width;
    if (vr.rune == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      appendMissing(out, vr.rune);
      continue;
    }
    formatOne(out, vr.rune < 0x80 ? static_cast<char>(vr.rune) : '?', sp, *next);
    ++next;
  }
  appendExtra(out, next, args.end());
  return out;
}

namespace {

void appendByteEscape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 15]);
}

// A rune that may begin a line, or is no text at all, in whatever shows the log.
bool breaksLines(char32_t r) { return r < ' ' || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029; }

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view raw = s.substr(0, d.width);
    s.remove_prefix(d.width);
    if (!d.valid) {
      appendByteEscape(out, static_cast<unsigned char>(raw[0]));
    } else if (breaksLines(d.rune)) {
      appendRuneEscape(out, d.rune);
    } else {
      out.append(raw);
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const std::string_view raw = s.substr(0, d.width);
    s.remove_prefix(d.width);
    if (!d.valid) {
      appendByteEscape(out, static_cast<unsigned char>(raw[0]));
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (IsPrint(d.rune)) {
      out.append(raw);
    } else {
      appendRuneEscape(out, d.rune);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace base
