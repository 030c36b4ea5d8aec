// The lenient record reader. nlohmann checks the syntax and decodes values; a small
// scanner over the (already validated) text finds each member's key and the exact span
// of its value, which keeps duplicate members and gives Raw the document's own bytes.
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/case_fold.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_names.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace base::json {

struct Reader::Doc {
  std::string text;
  bool validUtf8 = true;
  std::string error;  // the first type error of any reader of this document
};

namespace {

using Kind = Value::value_t;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Go replaces each invalid byte inside a string with U+FFFD; nlohmann refuses them, so
// it is handed a copy where that replacement is already made. Structural characters
// are ASCII, so spans found in the original hold in the copy and the other way round.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.valid) {
      out.append(s.substr(0, d.width));
    } else {
      out += "\xEF\xBF\xBD";
    }
    s.remove_prefix(d.width);
  }
  return out;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string errorText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    const std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return "json: " + std::string(what);
}

// Checks the syntax without building a document; remembers the top-level type.
class Validator : public nlohmann::json_sax<Value> {
 public:
  Kind top = Kind::discarded;
  std::string error;

  bool null() override { return scalar(Kind::null); }
  bool boolean(bool) override { return scalar(Kind::boolean); }
  bool number_integer(number_integer_t) override { return scalar(Kind::number_integer); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::number_unsigned); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::number_float); }
  bool string(string_t&) override { return scalar(Kind::string); }
  bool binary(binary_t&) override { return scalar(Kind::binary); }
  bool start_object(std::size_t) override { return open(Kind::object); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = errorText(ex);
    return false;
  }

 private:
  std::size_t depth_ = 0;
  bool scalar(Kind k) {
    if (depth_ == 0) top = k;
    return true;
  }
  bool open(Kind k) {
    if (depth_++ == 0) top = k;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

std::expected<Kind, std::string> validate(std::string_view text) {
  if (text.starts_with(kBom))
    return std::unexpected(std::string("json: invalid character 'ï' looking for beginning of value"));
  Validator v;
  try {
    if (!Value::sax_parse(text.begin(), text.end(), &v)) {
      return std::unexpected(v.error.empty() ? std::string("json: syntax error") : v.error);
    }
  } catch (const std::exception& e) {
    return std::unexpected(errorText(e));
  }
  return v.top;
}

// ---- the span scanner; only ever run over text that nlohmann accepted ----

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipWs(std::string_view t, std::size_t i) {
  while (i < t.size() && isWs(t[i])) ++i;
  return i;
}

std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < t.size() && !isWs(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

struct Span {
  std::size_t begin, end;
};

// The elements of the array starting at t[begin] == '['.
std::vector<Span> scanElements(std::string_view t, std::size_t begin) {
  std::vector<Span> out;
  std::size_t i = skipWs(t, begin + 1);
  while (i < t.size() && t[i] != ']') {
    const std::size_t end = skipValue(t, i);
    out.push_back({i, end});
    i = skipWs(t, end);
    if (i < t.size() && t[i] == ',') i = skipWs(t, i + 1);
  }
  return out;
}

// The JSON value type that a value's first character announces.
Kind kindAt(std::string_view t, std::size_t i) {
  switch (i < t.size() ? t[i] : 'n') {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    default:
      return Kind::number_float;  // any number; the exact kind does not matter here
  }
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::object:
      return "object";
    case Kind::array:
      return "array";
    case Kind::string:
      return "string";
    case Kind::boolean:
      return "bool";
    case Kind::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

// ---- Reader ----

std::expected<Reader, std::string> Reader::Parse(std::string_view text) {
  auto doc = std::make_shared<Doc>();
  doc->text.assign(text);
  doc->validUtf8 = ValidUtf8(text);
  const auto top = doc->validUtf8 ? validate(doc->text) : validate(replaceInvalid(text));
  if (!top) return std::unexpected(top.error());
  Reader r;
  r.doc_ = std::move(doc);
  r = r.nested(skipWs(r.doc_->text, 0), *top);
  if (!r.IsObjectOrNull()) {
    r.doc_->error = std::string("json: cannot unmarshal ") + kindName(*top) + " into a record";
  }
  return r;
}

Reader Reader::nested(std::size_t begin, Value::value_t kind) const {
  Reader r;
  r.doc_ = doc_;
  r.kind_ = kind;
  if (kind != Kind::object) return r;
  const std::string_view t = doc_->text;
  std::size_t i = skipWs(t, begin + 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t keyEnd = skipString(t, i);
    const std::string_view rawKey = t.substr(i + 1, keyEnd - i - 2);
    Member m;
    if (rawKey.find('\\') == std::string_view::npos && ValidUtf8(rawKey)) {
      m.key.assign(rawKey);
    } else {
      try {
        m.key = Value::parse(replaceInvalid(t.substr(i, keyEnd - i))).get<std::string>();
      } catch (const std::exception&) {
        m.key.assign(rawKey);  // cannot happen for validated text
      }
    }
    i = skipWs(t, keyEnd);
    i = skipWs(t, i + 1);  // past ':'
    m.begin = i;
    m.end = skipValue(t, i);
    r.members_.push_back(std::move(m));
    i = skipWs(t, r.members_.back().end);
    if (i < t.size() && t[i] == ',') i = skipWs(t, i + 1);
  }
  return r;
}

bool Reader::ok() const { return !doc_ || doc_->error.empty(); }

const std::string& Reader::error() const {
  static const std::string none;
  return doc_ ? doc_->error : none;
}

bool Reader::IsObjectOrNull() const { return kind_ == Kind::object || kind_ == Kind::null; }

bool Reader::IsObject() const { return kind_ == Kind::object; }

std::string_view Reader::rawOf(const Member& m) const {
  return std::string_view(doc_->text).substr(m.begin, m.end - m.begin);
}

Value Reader::valueOf(const Member& m) const {
  try {
    const std::string_view raw = rawOf(m);
    return doc_->validUtf8 ? Value::parse(raw) : Value::parse(replaceInvalid(raw));
  } catch (const std::exception&) {
    return Value(Kind::discarded);  // cannot happen for validated text; reads as a type error
  }
}

bool Reader::fail(std::string_view key, std::string_view got, const char* want) {
  if (doc_ && doc_->error.empty()) {
    doc_->error =
        "json: cannot unmarshal " + std::string(got) + " into field \"" + std::string(key) + "\" of type " + want;
  }
  return false;
}

// Exact or case-insensitive: to a record's field, "id", "Id" and "ID" are the same key.
bool KeyMatches(std::string_view member, std::string_view key) { return member == key || EqualFold(member, key); }

std::string CaseTwinMembers(std::string_view text) {
  // Per open object, its members' names folded (FoldCase(a) == FoldCase(b) exactly when
  // KeyMatches(a, b)) and the name each came as.
  std::vector<std::map<std::string, std::string>> open;
  std::string twins;
  auto seen = [&](int, Value::parse_event_t event, Value& parsed) {
    if (event == Value::parse_event_t::object_start) open.emplace_back();
    if (event == Value::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Value::parse_event_t::key && !open.empty() && twins.empty()) {
      const std::string& name = parsed.get_ref<const std::string&>();
      const auto [it, fresh] = open.back().emplace(FoldCase(name), name);
      if (!fresh) twins = Quote(it->second) + " and " + Quote(name);
    }
    return true;
  };
  const Value doc = Value::parse(text.begin(), text.end(), seen, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {};
  return twins;
}

template <class F>
bool Reader::eachValue(std::string_view key, F f) {
  bool good = true;
  for (const Member& m : members_) {
    if (!KeyMatches(m.key, key)) continue;
    const Kind k = kindAt(doc_->text, m.begin);
    if (k == Kind::null) continue;  // null leaves the field as it was
    if (!f(m, k)) good = false;
  }
  return good;
}

const Reader::Member* Reader::findLast(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (KeyMatches(it->key, key)) return &*it;
  }
  return nullptr;
}

bool Reader::String(std::string_view key, std::string* out) {
  return eachValue(key, [&](const Member& m, Kind k) {
    if (k != Kind::string) return fail(key, kindName(k), "string");
    *out = valueOf(m).get<std::string>();
    return true;
  });
}

namespace {

// The value as a T; none for a fraction, an exponent or a value outside T's range.
template <class T>
std::optional<T> integerIn(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
  }
  return std::nullopt;
}

}  // namespace

bool Reader::Int(std::string_view key, std::int64_t* out) {
  return eachValue(key, [&](const Member& m, Kind k) {
    if (k != Kind::number_float) return fail(key, kindName(k), "int64");
    const auto i = integerIn<std::int64_t>(valueOf(m));
    if (!i) return fail(key, "number " + std::string(rawOf(m)), "int64");
    *out = *i;
    return true;
  });
}

bool Reader::Int(std::string_view key, int* out) {
  return eachValue(key, [&](const Member& m, Kind k) {
    if (k != Kind::number_float) return fail(key, kindName(k), "int");
    const auto i = integerIn<int>(valueOf(m));
    if (!i) return fail(key, "number " + std::string(rawOf(m)), "int");
    *out = *i;
    return true;
  });
}

bool Reader::Bool(std::string_view key, bool* out) {
  return eachValue(key, [&](const Member& m, Kind k) {
    if (k != Kind::boolean) return fail(key, kindName(k), "bool");
    *out = doc_->text[m.begin] == 't';
    return true;
  });
}

bool Reader::Float(std::string_view key, double* out) {
  return eachValue(key, [&](const Member& m, Kind k) {
    if (k != Kind::number_float) return fail(key, kindName(k), "float64");
    *out = valueOf(m).get<double>();
    return true;
  });
}

bool Reader::Object(std::string_view key, Reader* out, bool* present) {
  Reader merged;
  bool any = false;
  const bool good = eachValue(key, [&](const Member& m, Kind k) {
    if (k != Kind::object) return fail(key, kindName(k), "object");
    Reader r = nested(m.begin, k);
    if (!any) {
      merged = std::move(r);
    } else {
      // A second object for the same field decodes into the same record: its members
      // come after the first one's, so they win where both have a key.
      merged.members_.insert(merged.members_.end(), r.members_.begin(), r.members_.end());
    }
    any = true;
    return true;
  });
  if (any) *out = std::move(merged);
  if (present != nullptr) *present = any;
  return good;
}

bool Reader::ObjectArray(std::string_view key, std::vector<Reader>* out) {
  return eachValue(key, [&](const Member& m, Kind k) {
    if (k != Kind::array) return fail(key, kindName(k), "[]object");
    std::vector<Reader> items;
    for (const Span& e : scanElements(doc_->text, m.begin)) {
      const Kind ek = kindAt(doc_->text, e.begin);
      if (ek != Kind::object && ek != Kind::null) return fail(key, kindName(ek), "object");
      items.push_back(nested(e.begin, ek));
    }
    *out = std::move(items);
    return true;
  });
}

bool Reader::StringArray(std::string_view key, std::vector<std::string>* out) {
  return eachValue(key, [&](const Member& m, Kind k) {
    if (k != Kind::array) return fail(key, kindName(k), "[]string");
    const Value v = valueOf(m);
    std::vector<std::string> items;
    for (const Value& e : v) {
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.push_back(e.get<std::string>());
      } else {
        return fail(key, kindName(e.type()), "string");
      }
    }
    *out = std::move(items);
    return true;
  });
}

bool Reader::StringMap(std::string_view key, std::map<std::string, std::string>* out) {
  return eachValue(key, [&](const Member& m, Kind k) {
    if (k != Kind::object) return fail(key, kindName(k), "map[string]string");
    const Value v = valueOf(m);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it->is_null() && !it->is_string()) return fail(key, kindName(it->type()), "string");
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      (*out)[it.key()] = it->is_string() ? it->get<std::string>() : std::string();
    }
    return true;
  });
}

std::optional<std::string> Reader::Raw(std::string_view key) const {
  const Member* m = findLast(key);
  if (m == nullptr) return std::nullopt;
  return std::string(rawOf(*m));
}

// ---- whole documents ----

std::expected<Value, std::string> Parse(std::string_view text) {
  if (text.starts_with(kBom))
    return std::unexpected(std::string("json: invalid character 'ï' looking for beginning of value"));
  try {
    return ValidUtf8(text) ? Value::parse(text) : Value::parse(replaceInvalid(text));
  } catch (const std::exception& e) {
    return std::unexpected(errorText(e));
  }
}

}  // namespace base::json
