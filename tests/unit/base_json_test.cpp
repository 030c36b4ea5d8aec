/*
 * Exercises base::json in both directions: values and strings written as compact JSON, and JSON
 * text read back as a Value tree or through a Reader. A Reader is a record whose typed getters
 * fill the caller's variables, return false on a type mismatch and record the first error for the
 * whole document, nested readers included. Because that error sticks, tests that expect ok() to
 * hold ask for it before they provoke a failure. Most reader tests get their Reader from the parse
 * helper, which reports text that does not parse.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using base::json::Reader;
using base::json::Value;

// ---- writer ----

TEST(BaseJsonWrite, StringEscaping) {
  struct Case {
    // A std::string with an explicit length in one row, since that input starts with a NUL byte
    // that would end a C string at once.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"中文 é", R"("中文 é")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong '/'
  };
  for (const Case& c : cases) {
    std::string out;
    base::json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(BaseJsonWrite, EncodeSortsKeysAndWritesCompactly) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({true, nullptr, "x<"});
  v["B"] = Value::object({{"z", -3}, {"y", 18446744073709551615ull}});
  v["é"] = "";
  const auto out = base::json::Encode(v);
  ASSERT_TRUE(out.has_value()) << out.error();
  // Keys are ordered by their bytes, not by insertion or alphabet: 'B' is 0x42, 'a' is 0x61, 'b'
  // is 0x62, and "é" starts with 0xC3 and so comes last.
  EXPECT_EQ(*out, R"({"B":{"y":18446744073709551615,"z":-3},"a":[true,null,"x\u003c"],"b":1,"é":""})");
}

TEST(BaseJsonWrite, FloatsAsGoWritesThem) {
  struct Case {
    double v;
    const char* want;
  };
  // Plain digits reach up to 1e20 and down to 1e-6; 1e21 and 1e-7 already use an exponent. Unlike
  // %v in Sprintf, a one-digit exponent is not padded: 1e-7, not 1e-07.
  const Case cases[] = {
      {1.5, "1.5"},       {100.0, "100"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
      {1e-6, "0.000001"}, {1e-7, "1e-7"}, {-2.5e-10, "-2.5e-10"},          {0.1, "0.1"},
  };
  for (const Case& c : cases) {
    const auto out = base::json::Encode(Value(c.v));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.want);
  }
  // JSON has no notation for NaN or infinity, so Encode returns an error. In the next line one
  // such element inside an array is enough to fail the whole value.
  EXPECT_FALSE(base::json::Encode(Value(std::nan(""))).has_value());
  EXPECT_FALSE(base::json::Encode(Value::array({1, std::numeric_limits<double>::infinity()})).has_value());
}

TEST(BaseJsonWrite, StringMap) {
  EXPECT_EQ(base::json::EncodeStringMap({}), "{}");
  // Values get the same escaping as other strings, and the keys are sorted by byte, which puts "Z"
  // before the lowercase names.
  EXPECT_EQ(base::json::EncodeStringMap({{"traceId", "1f"}, {"message", "a<b"}, {"Z", "\n"}}),
            R"({"Z":"\n","message":"a\u003cb","traceId":"1f"})");
}

// ---- reader ----

Reader parse(std::string_view text) {
  auto r = Reader::Parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  // The helper returns a value, which rules out ASSERT macros, as they need a void function. After
  // a failure the test goes on with a default Reader instead.
  return r ? std::move(*r) : Reader();
}

TEST(BaseJsonRead, RejectsMalformedDocuments) {
  // Besides broken syntax, the list holds extensions that lenient parsers accept: trailing commas,
  // single quotes, comments and a leading byte order mark.
  const char* bad[] = {"",
                       "   ",
                       "{",
                       "{} x",
                       "[1,]",
                       "{'a':1}",
                       "{\"a\":1,}",
                       "{\"a\" 1}",
                       "\xEF\xBB\xBF{}",  // byte order mark
                       "{\"a\":1} // note",
                       "{\"a\":\"\x01\"}",  // raw control character
                       "{\"a\":01}",
                       "nul"};
  for (const char* text : bad) {
    const auto r = Reader::Parse(text);
    EXPECT_FALSE(r.has_value()) << text;
    // EXPECT_FALSE does not stop the loop, so this guard keeps error() from being asked of a
    // result that holds a value.
    if (!r) {
      // rfind with position 0 can match only at the start of the text, which makes this a prefix
      // test.
      EXPECT_EQ(r.error().rfind("json: ", 0), 0u) << r.error();
    }
    EXPECT_FALSE(base::json::Parse(text).has_value()) << text;
  }
}

TEST(BaseJsonRead, KeysMatchWithoutRegardToCase) {
  Reader r = parse(R"({"name":"a","VERSION":"1.2","ÄPFEL":3,"\u212aey":"kelvin","Extra":{"deep":[1,2]}})");
  std::string name, version, key;
  std::int64_t apples = 0;
  EXPECT_TRUE(r.String("Name", &name));
  EXPECT_TRUE(r.String("version", &version));
  EXPECT_TRUE(r.Int("äpfel", &apples));
  EXPECT_TRUE(r.String("Key", &key));  // Kelvin sign folds to k
  EXPECT_EQ(name, "a");
  EXPECT_EQ(version, "1.2");
  EXPECT_EQ(apples, 3);
  EXPECT_EQ(key, "kelvin");
  EXPECT_TRUE(r.ok());  // the unknown member "Extra" is ignored
}

TEST(BaseJsonRead, EscapedKeysAreDecodedBeforeMatching) {
  // The raw literal leaves the escapes to the reader: the first key decodes to Name, the second to
  // a"b.
  Reader r = parse(R"({"N\u0061me":"v","a\"b":1})");
  std::string name;
  int quoted = 0;
  EXPECT_TRUE(r.String("name", &name));
  EXPECT_TRUE(r.Int("A\"B", &quoted));
  EXPECT_EQ(name, "v");
  EXPECT_EQ(quoted, 1);
}

TEST(BaseJsonRead, MissingAndNullLeaveFieldsAlone) {
  Reader r = parse(R"({"s":null,"i":null,"b":null,"o":null,"arr":null,"m":null})");
  // The starting values here and below differ from what a cleared field would hold, so a getter
  // that reset its target would be noticed.
  std::string s = "keep";
  std::int64_t i = 7;
  bool b = true;
  double f = 2.5;
  Reader nested;
  bool present = true;
  std::vector<std::string> arr{"x"};
  std::vector<Reader> objs(2);
  std::map<std::string, std::string> m{{"k", "v"}};
  // Null suits each of these getters, so they can all ask for the same member "s"; the second
  // round takes the path where the document has no such member.
  for (const char* key : {"s", "missing"}) {
    EXPECT_TRUE(r.String(key, &s));
    EXPECT_TRUE(r.Int(key, &i));
    EXPECT_TRUE(r.Bool(key, &b));
    EXPECT_TRUE(r.Float(key, &f));
    EXPECT_TRUE(r.StringArray(key, &arr));
    EXPECT_TRUE(r.ObjectArray(key, &objs));
    EXPECT_TRUE(r.StringMap(key, &m));
  }
  EXPECT_TRUE(r.Object("o", &nested, &present));
  // It started as true, so Object itself must have written false for the null member.
  EXPECT_FALSE(present);
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(arr, std::vector<std::string>{"x"});
  EXPECT_EQ(objs.size(), 2u);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_TRUE(r.ok());
}

TEST(BaseJsonRead, WrongTypeFailsTheDocumentButOtherFieldsFill) {
  Reader r = parse(R"({"Id":5,"Name":"n","Flag":"yes","Count":"3"})");
  std::string id = "before", name;
  bool flag = false;
  std::int64_t count = 1;
  EXPECT_FALSE(r.String("Id", &id));
  EXPECT_TRUE(r.String("Name", &name));
  EXPECT_FALSE(r.Bool("flag", &flag));
  EXPECT_FALSE(r.Int("Count", &count));
  EXPECT_EQ(id, "before");
  EXPECT_EQ(name, "n");
  EXPECT_FALSE(flag);
  EXPECT_EQ(count, 1);
  // The successful read of "Name" in between does not clear the failure left by "Id".
  EXPECT_FALSE(r.ok());
  // The first error is kept.
  EXPECT_EQ(r.error(), "json: cannot unmarshal number into field \"Id\" of type string");
}

TEST(BaseJsonRead, IntegersRefuseFractionsExponentsAndOverflow) {
  // What counts is how the number is written, not its value: 1.0 and 1e2 are whole numbers and are
  // still refused. The rows around 2^31 and 2^63 check both ends of each range; 2147483648, for
  // instance, fits 64 bits but not 32.
  struct Case {
    const char* raw;
    bool ok64;
    std::int64_t v64;
    bool ok32;
  };
  const Case cases[] = {
      {"42", true, 42, true},
      {"-7", true, -7, true},
      {"-0", true, 0, true},
      {"1.0", false, 0, false},
      {"1.5", false, 0, false},
      {"1e2", false, 0, false},
      {"1E+2", false, 0, false},
      {"2147483647", true, 2147483647, true},
      {"2147483648", true, 2147483648, false},
      {"-2147483649", true, -2147483649, false},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max(), false},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(), false},
      {"9223372036854775808", false, 0, false},
      {"-9223372036854775809", false, 0, false},
      {"18446744073709551616", false, 0, false},
      {"true", false, 0, false},
      {"\"5\"", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string text = std::string(R"({"n":)") + c.raw + "}";
    Reader r = parse(text);
    // 99 is no row's value, so finding it afterwards proves that a failed read left the variable
    // alone.
    std::int64_t v64 = 99;
    EXPECT_EQ(r.Int("n", &v64), c.ok64);
    EXPECT_EQ(v64, c.ok64 ? c.v64 : 99);
    EXPECT_EQ(r.ok(), c.ok64);
    // A second reader keeps the 32-bit read apart from any error that r has already recorded.
    Reader r32 = parse(text);
    int v32 = 99;
    EXPECT_EQ(r32.Int("n", &v32), c.ok32);
    // One value column serves both widths, because whatever fits in 32 bits also fits in 64.
    EXPECT_EQ(v32, c.ok32 ? c.v64 : 99);
  }
  Reader r = parse(R"({"n":1.5e3})");
  std::int64_t v = 0;
  EXPECT_FALSE(r.Int("n", &v));
  // The message quotes the number as the document spells it, 1.5e3 rather than 1500.
  EXPECT_EQ(r.error(), "json: cannot unmarshal number 1.5e3 into field \"n\" of type int64");
}

TEST(BaseJsonRead, FloatsAndBools) {
  Reader r = parse(R"({"a":3,"b":-2.5e3,"t":true,"f":false,"s":"1"})");
  double a = 0, b = 0, s = 0;
  // Each flag starts as the opposite of what the document holds, so a read that wrote nothing
  // would show.
  bool t = false, f = true;
  EXPECT_TRUE(r.Float("a", &a));
  EXPECT_TRUE(r.Float("b", &b));
  EXPECT_TRUE(r.Bool("t", &t));
  EXPECT_TRUE(r.Bool("f", &f));
  EXPECT_EQ(a, 3.0);
  EXPECT_EQ(b, -2500.0);
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_TRUE(r.ok());
  // A string of digits is not converted to a number.
  EXPECT_FALSE(r.Float("s", &s));
  EXPECT_FALSE(r.ok());
}

TEST(BaseJsonRead, RawIsTheExactText) {
  // The spacing is irregular on purpose: blanks inside a value must survive, those around it must
  // not. The string }]\" within "Data" holds closing brackets and an escaped quote, so finding the
  // end of the object by counting brackets alone would stop too early.
  const std::string text =
      "{\"Code\": 0 ,\n \"Data\" : { \"a\" : [1, 2 ,{\"b\":\"}]\\\"\"}] ,\"c\":{}} ,\"S\":\"x\\\"y\",\"N\":null,"
      "\"Num\":-1.50e+3, \"E\":[ ], \"U\":\"\\u00e9\xe4\xb8\xad\"}";
  Reader r = parse(text);
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"Data", "{ \"a\" : [1, 2 ,{\"b\":\"}]\\\"\"}] ,\"c\":{}}"},
      {"data", "{ \"a\" : [1, 2 ,{\"b\":\"}]\\\"\"}] ,\"c\":{}}"},
      {"Code", "0"},
      {"S", "\"x\\\"y\""},
      {"N", "null"},
      {"Num", "-1.50e+3"},
      {"E", "[ ]"},
      {"U", "\"\\u00e9\xe4\xb8\xad\""},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Raw(c.key), c.want) << c.key;
  // Raw tells a null member, whose text is "null", from an absent one, while the typed getters
  // treat the two alike.
  EXPECT_EQ(r.Raw("missing"), std::nullopt);
  // The raw text parses back as a record of its own.
  Reader data = parse(r.Raw("Data").value());
  std::vector<Reader> items;
  EXPECT_FALSE(data.ObjectArray("a", &items));  // 1 and 2 are not objects
}

TEST(BaseJsonRead, LaterDuplicateMemberWins) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", 2},       {R"({"a":1,"A":2})", 2},
      {R"({"A":2,"a":1})", 1},     // exactness does not outrank document order
      {R"({"a":1,"a":null})", 1},  // a later null leaves the earlier value
      {R"({"a":1,"b":5,"A":3})", 3},
  };
  for (const Case& c : cases) {
    Reader r = parse(c.text);
    std::int64_t v = 0;
    EXPECT_TRUE(r.Int("a", &v)) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
  Reader r = parse(R"({"d":{"x":1},"D":[2]})");
  // Raw returns the last match even where the types differ, here the array and not the object
  // before it.
  EXPECT_EQ(r.Raw("d"), "[2]");
  // A wrong type anywhere among the duplicates still fails the document.
  Reader bad = parse(R"({"a":"x","a":4})");
  std::int64_t v = 0;
  EXPECT_FALSE(bad.Int("a", &v));
  // The string fails the read, yet the later 4 is still stored. After a false result the variable
  // may therefore have changed.
  EXPECT_EQ(v, 4);
  EXPECT_FALSE(bad.ok());
}

TEST(BaseJsonRead, NestedObjectsShareTheDocumentError) {
  Reader r = parse(R"({"Release":{"Version":"2.0","Components":[{"Id":"app","Size":10},null,{"Id":7}]}})");
  Reader release;
  bool present = false;
  ASSERT_TRUE(r.Object("release", &release, &present));
  EXPECT_TRUE(present);
  std::string version;
  EXPECT_TRUE(release.String("version", &version));
  EXPECT_EQ(version, "2.0");
  std::vector<Reader> comps;
  ASSERT_TRUE(release.ObjectArray("components", &comps));
  // ASSERT, because the elements are indexed below. The null counts as an element and keeps its
  // place between the two objects.
  ASSERT_EQ(comps.size(), 3u);
  std::string id;
  std::int64_t size = 0;
  EXPECT_TRUE(comps[0].String("id", &id));
  EXPECT_TRUE(comps[0].Int("size", &size));
  EXPECT_EQ(id, "app");
  EXPECT_EQ(size, 10);
  EXPECT_TRUE(comps[1].IsObjectOrNull());  // null element: an empty record
  EXPECT_EQ(comps[1].Raw("Id"), std::nullopt);
  EXPECT_TRUE(r.ok());
  // The number 7 is no string, and this mismatch two levels down has to reach the readers above.
  EXPECT_FALSE(comps[2].String("id", &id));
  EXPECT_FALSE(r.ok());  // seen from the top-level reader too
  EXPECT_EQ(r.error(), release.error());
}

TEST(BaseJsonRead, SecondObjectForAFieldMergesIntoTheFirst) {
  // Both members match "o". The second one replaces y with 3 and leaves x at 1, whereas Raw would
  // return the second object alone.
  Reader r = parse(R"({"o":{"x":1,"y":2},"O":{"y":3}})");
  Reader o;
  ASSERT_TRUE(r.Object("o", &o));
  std::int64_t x = 0, y = 0;
  EXPECT_TRUE(o.Int("x", &x));
  EXPECT_TRUE(o.Int("y", &y));
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 3);
}

TEST(BaseJsonRead, ArraysAndMaps) {
  Reader r = parse(
      R"({"list":["a",null,"c"],"mixed":["a",1],"objs":[{"a":1},"x"],"map":{"k":"v","n":null,"k":"w"},"badmap":{"k":1}})");
  std::vector<std::string> list;
  EXPECT_TRUE(r.StringArray("LIST", &list));
  // A null element becomes an empty string, so later elements keep their index.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));

  // StringMap adds to what the map already holds: "old" stays, and "k" goes from "0" over "v" to
  // "w", its last value in the document.
  std::map<std::string, std::string> m{{"old", "1"}, {"k", "0"}};
  EXPECT_TRUE(r.StringMap("map", &m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "w"}, {"n", ""}, {"old", "1"}}));
  EXPECT_TRUE(r.ok());

  std::vector<std::string> mixed{"keep"};
  EXPECT_FALSE(r.StringArray("mixed", &mixed));
  // A single bad element fails the whole array, and the target keeps its old content; the valid
  // "a" before it is not stored. The object array and the map below behave the same way.
  EXPECT_EQ(mixed, std::vector<std::string>{"keep"});
  std::vector<Reader> objs;
  EXPECT_FALSE(r.ObjectArray("objs", &objs));
  EXPECT_TRUE(objs.empty());
  std::map<std::string, std::string> bad;
  EXPECT_FALSE(r.StringMap("badmap", &bad));
  EXPECT_TRUE(bad.empty());
  EXPECT_FALSE(r.ok());
}

TEST(BaseJsonRead, TopLevelMustBeObjectOrNull) {
  // A document that is just null reads like a record without members, so getters succeed and
  // change nothing.
  Reader nullDoc = parse(" null ");
  EXPECT_TRUE(nullDoc.IsObjectOrNull());
  EXPECT_FALSE(nullDoc.IsObject());
  EXPECT_TRUE(parse(" {} ").IsObject());
  EXPECT_TRUE(nullDoc.ok());
  std::string s = "keep";
  EXPECT_TRUE(nullDoc.String("a", &s));
  EXPECT_EQ(s, "keep");

  // These texts are valid JSON and do parse, but the reader is in error from the start, before any
  // getter is called.
  for (const char* text : {"[1]", "\"s\"", "3", "true"}) {
    Reader r = parse(text);
    EXPECT_FALSE(r.IsObjectOrNull()) << text;
    EXPECT_FALSE(r.IsObject()) << text;
    EXPECT_FALSE(r.ok()) << text;
  }
}

TEST(BaseJsonRead, InvalidUtf8InStringsBecomesReplacementCharacter) {
  // The bytes 0xFF and 0xFE never occur in UTF-8. One sits in a value and one in a key, because
  // both are decoded.
  const std::string text = "{\"a\":\"x\xffy\",\"k\xfe\":\"v\"}";
  Reader r = parse(text);
  std::string a, k;
  EXPECT_TRUE(r.String("a", &a));
  EXPECT_EQ(a, "x\uFFFDy");
  EXPECT_EQ(r.Raw("a"), "\"x\xffy\"");  // the document's own bytes
  // The key is matched after the replacement, so it has to be asked for with U+FFFD in place of
  // the bad byte.
  EXPECT_TRUE(r.String("k\uFFFD", &k));
  EXPECT_EQ(k, "v");
  const auto v = base::json::Parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], "x\uFFFDy");
}

TEST(BaseJsonRead, ParseWholeDocument) {
  const auto v = base::json::Parse(R"( {"a":[1,2.5,"x"],"b":{"c":null}} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"][1], 2.5);
  EXPECT_TRUE((*v)["b"]["c"].is_null());
  const auto bad = base::json::Parse("{\"a\":}");
  // ASSERT, since error() on the next line needs a failed result.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("json: ", 0), 0u);
}

}  // namespace
