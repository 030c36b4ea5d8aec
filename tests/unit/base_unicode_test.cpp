#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BaseUnicode, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b \t\n", "a b"},
      {"\u3000中文\u00a0", "中文"},  // ideographic space, no-break space
      {"\u0085x\u2029\u2028", "x"},  // NEL, paragraph and line separators
      {"\u2000\u200a\u202f\u205f\u1680y", "y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xff a \xfe", "\xff a \xfe"},      // invalid bytes stop the trim
      {" \xe3\x80", "\xe3\x80"},           // a truncated U+3000 is not space
  };
  for (const Case& c : cases) EXPECT_EQ(base::TrimSpace(c.in), c.want) << c.in;
}

TEST(BaseUnicode, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Go", "GO", true},
      {"Ä", "ä", true},
      {"ÄPFEL", "äpfel", true},
      {"\u212a", "k", true},  // Kelvin sign
      {"\u212a", "K", true},
      {"ſ", "S", true},              // long s
      {"Σ", "ς", true},              // final sigma folds like sigma
      {"ǅ", "ǆ", true},              // title case digraph
      {"ß", "\u1e9e", true},         // capital sharp s, simple folding
      {"straße", "STRASSE", false},  // full folding is not used
      {"İ", "i", false},             // only Turkic folding would match
      {"a", "ab", false},
      {"ab", "a", false},
      {"a", "b", false},
      {"\xff", "\ufffd", true},  // an invalid byte is U+FFFD
      {"\xff", "\xfe", true},
      {"\xff", "?", false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(BaseUnicode, SimpleFold) {
  EXPECT_EQ(base::SimpleFold(U'A'), U'a');
  EXPECT_EQ(base::SimpleFold(U'a'), U'a');
  EXPECT_EQ(base::SimpleFold(U'1'), U'1');
  EXPECT_EQ(base::SimpleFold(0x212A), U'k');
  EXPECT_EQ(base::SimpleFold(0xC4), 0xE4);
  EXPECT_EQ(base::SimpleFold(0x1E9E), 0xDF);      // status S
  EXPECT_EQ(base::SimpleFold(0x10400), 0x10428);  // Deseret, beyond the BMP
  EXPECT_EQ(base::SimpleFold(0x4E2D), 0x4E2D);
}

TEST(BaseUnicode, IsDecimalDigit) {
  struct Case {
    char32_t r;
    bool digit;
    int value;
  };
  const Case cases[] = {
      {U'0', true, 0},     {U'7', true, 7},     {0x0663, true, 3},  // Arabic-Indic three
      {0x06F5, true, 5},                                            // extended Arabic-Indic five
      {0x0966, true, 0},                                            // Devanagari zero
      {0xFF19, true, 9},                                            // fullwidth nine
      {0x1D7CE, true, 0},                                           // mathematical bold zero
      {U'a', false, -1},   {0x00B2, false, -1},                     // superscript two is not Nd
      {0x2163, false, -1},                                          // Roman numeral four
      {0x4E00, false, -1},
  };
  for (const Case& c : cases) {
    int v = -1;
    EXPECT_EQ(base::IsDecimalDigit(c.r, &v), c.digit) << std::hex << static_cast<unsigned>(c.r);
    EXPECT_EQ(v, c.value) << std::hex << static_cast<unsigned>(c.r);
  }
  EXPECT_TRUE(base::IsDecimalDigit(U'5'));  // value pointer optional
}

TEST(BaseUnicode, IsPrintAndIsSpace) {
  struct Case {
    char32_t r;
    bool print, space;
  };
  const Case cases[] = {
      {U' ', true, true},       {U'a', true, false},    {U'~', true, false},   {U'\t', false, true},
      {0x7F, false, false},     {0x85, false, true},    {0xA0, false, true},   {0xAD, false, false},  // soft hyphen: Cf
      {0x4E2D, true, false},    {0x3000, false, true},  {0x2028, false, true}, {0x200B, false, false},
      {0x1F600, true, false},   {0xE000, false, false}, {0x0301, true, false},  // combining mark
      {0x10FFFF, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::IsPrint(c.r), c.print) << std::hex << static_cast<unsigned>(c.r);
    EXPECT_EQ(base::IsSpace(c.r), c.space) << std::hex << static_cast<unsigned>(c.r);
  }
}

TEST(BaseUnicode, ToLowerAsciiLeavesOtherBytes) { EXPECT_EQ(base::ToLowerAscii("ÄBC-Xyz_09\xff"), "Äbc-xyz_09\xff"); }

}  // namespace
