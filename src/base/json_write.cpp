#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/utf8.h"

namespace base::json {
namespace {

void appendFloat(std::string& out, double d) {
  // Go's encoding: shortest text, exponent form outside [1e-6, 1e21).
  char buf[64];
  const double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go trims a one-digit negative exponent's zero: 1e-07 is written 1e-7.
    const std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

bool encodeValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      appendFloat(out, d);
      return true;
    }
    case Value::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return true;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!encodeValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Value::value_t::object: {
      // nlohmann's object is a std::map: keys already in byte order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        if (!encodeValue(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

// One ASCII byte of a string as Go's encoder writes it: quote, backslash and the control
// characters escaped, and '<', '>' and '&' too, so the text is safe inside HTML.
void appendAscii(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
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
    default:
      break;
  }
  if (c < 0x20 || c == '<' || c == '>' || c == '&') {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// The rune at the start of s (not ASCII) as Go's encoder writes it; the bytes it took.
std::size_t appendRune(std::string& out, std::string_view s) {
  const DecodedRune d = DecodeRune(s);
  if (!d.valid) {
    out += "\\ufffd";  // U+FFFD, escaped as Go's encoder writes it
  } else if (d.rune == 0x2028) {
    out += "\\u2028";
  } else if (d.rune == 0x2029) {
    out += "\\u2029";
  } else {
    out.append(s.substr(0, d.width));
  }
  return d.width;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      appendAscii(out, c);
      s.remove_prefix(1);
    } else {
      s.remove_prefix(appendRune(out, s));
    }
  }
  out.push_back('"');
}

std::expected<std::string, std::string> Encode(const Value& v) {
  std::string out;
  if (!encodeValue(out, v)) return std::unexpected(std::string("json: unsupported value"));
  return out;
}

std::string EncodeStringMap(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    AppendString(out, k);
    out += ':';
    AppendString(out, v);
  }
  out += '}';
  return out;
}

}  // namespace base::json
