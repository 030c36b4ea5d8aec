// JSON as this program reads and writes it.
//
// Reading is lenient, for records: a member is matched to a field by exact key first,
// otherwise without regard to letter case (Unicode simple folding); when several members
// match, the later one in the document wins; unknown keys are ignored; a missing key or
// null leaves the field as it was; a value of the wrong JSON type fails the whole
// document (the other fields are still filled); an integer field refuses a number with
// a fraction or an exponent, and one out of its range.
//
// Writing is the standard form: compact, object keys in byte order, '"' and '\\'
// escaped, \b \f \n \r \t, \u00XX for other control characters, '<' '>' '&' as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 written as U+FFFD.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace base::json {

using Value = nlohmann::json;

// Appends s as a JSON string (with quotes) in the standard escaping.
void AppendString(std::string& out, std::string_view s);
// Encodes v compactly in the standard form. Numbers: integers in decimal, floats in
// the shortest form that reads back the same. Fails for NaN and infinities.
std::expected<std::string, std::string> Encode(const Value& v);
// Encodes a string map (sorted by key) as one object; never fails.
std::string EncodeStringMap(const std::map<std::string, std::string>& m);
// Parses a whole JSON document into a Value (for tools and tests; records use Reader).
std::expected<Value, std::string> Parse(std::string_view text);

// One parsed JSON document, read as a record. Every accessor keeps the first type error;
// ok() tells whether the document decoded cleanly so far. The readers of one document
// (nested objects included) share that error, so checking the top-level reader at the
// end covers everything read through it.
class Reader {
 public:
  // Parses text. Fails when text is not one well-formed JSON value.
  static std::expected<Reader, std::string> Parse(std::string_view text);

  // The document is an object, or null (which decodes into an empty record). Any other
  // value fails the record with a type error.
  bool IsObjectOrNull() const;
  // The document is an object (null is not).
  bool IsObject() const;

  // Field accessors. Missing or null: the out value is untouched and true is returned.
  // Wrong type: the out value is untouched, the error is recorded, false is returned.
  bool String(std::string_view key, std::string* out);
  bool Int(std::string_view key, std::int64_t* out);
  bool Int(std::string_view key, int* out);
  bool Bool(std::string_view key, bool* out);
  bool Float(std::string_view key, double* out);
  // A nested object read as a record; null or missing leaves *present false.
  bool Object(std::string_view key, Reader* out, bool* present = nullptr);
  // An array of nested objects; null or missing leaves out empty.
  bool ObjectArray(std::string_view key, std::vector<Reader>* out);
  bool StringArray(std::string_view key, std::vector<std::string>* out);
  // A map of strings (JSON object whose values are all strings or null; a null value
  // gives ""). The entries are added to *out.
  bool StringMap(std::string_view key, std::map<std::string, std::string>* out);
  // The exact text of the member's value as it stands in the document, if the member is
  // there.
  std::optional<std::string> Raw(std::string_view key) const;

  bool ok() const;
  const std::string& error() const;

 private:
  struct Doc;
  struct Member {
    std::string key;
    std::size_t begin = 0, end = 0;  // raw text of the value within the document
  };
  std::shared_ptr<Doc> doc_;
  Value::value_t kind_ = Value::value_t::null;  // this record's JSON type
  std::vector<Member> members_;                 // in document order, duplicates kept

  // Calls f(value, member) for each non-null member matching key, in document order
  // (so a later member wins); false when any call was false.
  template <class F>
  bool eachValue(std::string_view key, F f);
  const Member* findLast(std::string_view key) const;
  Value valueOf(const Member& m) const;
  std::string_view rawOf(const Member& m) const;
  bool fail(std::string_view key, std::string_view got, const char* want);
  Reader nested(std::size_t begin, Value::value_t kind) const;
};

}  // namespace base::json
