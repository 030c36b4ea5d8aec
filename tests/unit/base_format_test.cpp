/*
 * Compares the text produced by base::Sprintf, base::Quote and base::EscapeControls with literal
 * expectations. The Sprintf tests go from plain verbs through flags, default text and floats to
 * the text that a mismatched argument leaves in the output. One table of quoted strings is run
 * through both Quote and the %q verb, so the two have to agree. The tests share no state and can
 * run in any order.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <string>

#include "base/escape.h"

namespace {

// An error-like value: prints through Text(), false when there is no error.
struct FakeError {
  std::string text;
  // The default lets FakeError{"text"} build a present error; an absent one has to be spelled out
  // with false.
  bool present = true;
  explicit operator bool() const { return present; }
  std::string Text() const { return text; }
};

TEST(BaseFormat, StringAndIntegerVerbs) {
  EXPECT_EQ(base::Sprintf("%s=%d", "size", 42), "size=42");
  // The second argument is 2^64-1; a trip through a signed type would print it as -1.
  EXPECT_EQ(base::Sprintf("%d %d", -7, 18446744073709551615ull), "-7 18446744073709551615");
  EXPECT_EQ(base::Sprintf("%s", std::string("中文 kept")), "中文 kept");
  EXPECT_EQ(base::Sprintf("100%%"), "100%");
  EXPECT_EQ(base::Sprintf("%d%%", 5), "5%");
  EXPECT_EQ(base::Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff");
  // On a string, %x prints two hex digits per byte: 'h' is 0x68 and 'i' is 0x69.
  EXPECT_EQ(base::Sprintf("%x", "hi"), "6869");
}

TEST(BaseFormat, WidthCountsRunesAndFlags) {
  // The two characters take six bytes in UTF-8, so a width counted in bytes would add no padding
  // at all.
  EXPECT_EQ(base::Sprintf("[%5s]", "中文"), "[   中文]");
  EXPECT_EQ(base::Sprintf("[%-4s]", "é"), "[é   ]");
  EXPECT_EQ(base::Sprintf("[%.2s]", "中文字"), "[中文]");
  // The sign counts towards the width and stays in front of the zeros.
  EXPECT_EQ(base::Sprintf("[%05d]", -42), "[-0042]");
  EXPECT_EQ(base::Sprintf("[%-5d]", 7), "[7    ]");
  EXPECT_EQ(base::Sprintf("[%+d]", 3), "[+3]");
  EXPECT_EQ(base::Sprintf("%.2f", 3.14159), "3.14");
}

TEST(BaseFormat, DefaultTextOfEachKind) {
  const FakeError err{"open x: denied"};
  const FakeError none{"", false};
  EXPECT_EQ(base::Sprintf("%v %v", true, false), "true false");
  EXPECT_EQ(base::Sprintf("%v", -12), "-12");
  EXPECT_EQ(base::Sprintf("%v", err), "open x: denied");
  EXPECT_EQ(base::Sprintf("%v", none), "<nil>");
  EXPECT_EQ(base::Sprintf("%s", err), "open x: denied");
  EXPECT_EQ(base::Sprintf("%w", err), "open x: denied");
  EXPECT_EQ(base::Sprintf("failed: %w", none), "failed: <nil>");
}

TEST(BaseFormat, FloatsPrintLikeGo) {
  // Exponents carry a sign and at least two digits, and negative zero keeps its minus.
  struct Case {
    double v;
    const char* want;
  };
  // Shortest digits; exponent form below 1e-4 and from 1e6 on.
  const Case cases[] = {
      {1.5, "1.5"},
      {3.0, "3"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {-2.5e-7, "-2.5e-07"},
      {0.1, "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::Sprintf("%v", c.v), c.want) << c.want;
}

TEST(BaseFormat, QuoteEscapesWhatIsNotPrintable) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"中文", R"("中文")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},                      // truncated sequence: each byte escaped
      {"\u00a0\u2028\ufeff", R"("\u00a0\u2028\ufeff")"},  // space, separator, format char
      {"\U000F0000", R"("\U000f0000")"},                  // private use beyond the BMP
      {"\U0001F600", "\"\U0001F600\""},                   // emoji are symbols: printable
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::Quote(c.in), c.want) << c.want;
    EXPECT_EQ(base::Sprintf("%q", c.in), c.want) << c.want;
  }
}

// What reaches the log from outside cannot start a line of its own; ordinary text, and the
// backslashes of Windows paths, print unchanged.
TEST(BaseFormat, EscapeControlsLeavesNoLineBreak) {
  struct Case {
    // A std::string, because one row holds a NUL byte in the middle: built with its length of 6,
    // it keeps what follows the NUL.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"1.2.0", "1.2.0"},
      {"", ""},
      {"C:\\Korvex\\app \"x\" 中文 \u00a0", "C:\\Korvex\\app \"x\" 中文 \u00a0"},
      {"1.1.0\n2026-12-18 09:00:00.000\tINFO\tapply ok", R"(1.1.0\n2026-12-18 09:00:00.000\tINFO\tapply ok)"},
      {"a\rb\vc\fd\x1b[2Je\x7f", R"(a\rb\vc\fd\x1b[2Je\x7f)"},
      {std::string("nul\0in", 6), R"(nul\x00in)"},
      {"\u0085\u2028\u2029", R"(\u0085\u2028\u2029)"},  // NEL and the Unicode separators
      {"bad\xff\xe4\xb8", R"(bad\xff\xe4\xb8)"},        // no UTF-8: each byte escaped
      {"\U0001F600\ufeff", "\U0001F600\ufeff"},         // symbols and format characters stay
  };
  for (const Case& c : cases) {
    const std::string got = base::EscapeControls(c.in);
    EXPECT_EQ(got, c.want) << c.want;
    // Checked apart from the table, so that a wrong expected literal cannot let a raw line break
    // through.
    EXPECT_EQ(got.find_first_of("\n\r\v\f"), std::string::npos) << c.want;
  }
}

TEST(BaseFormat, MismatchesPrintLikeGo) {
  const FakeError none{"", false};
  EXPECT_EQ(base::Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(base::Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(base::Sprintf("%d", true), "%!d(bool=true)");
  EXPECT_EQ(base::Sprintf("%q", 1.5), "%!q(float64=1.5)");
  // Under %s an absent error is a mismatch, while %v and %w print a bare <nil>.
  EXPECT_EQ(base::Sprintf("%s", none), "%!s(<nil>)");
  EXPECT_EQ(base::Sprintf("%z", 1), "%!z(int=1)");
  EXPECT_EQ(base::Sprintf("%s and %d", "a"), "a and %!d(MISSING)");
  EXPECT_EQ(base::Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  // The lone % takes no argument, so the 1 is still left over and is reported as extra as well.
  EXPECT_EQ(base::Sprintf("abc%", 1), "abc%!(NOVERB)%!(EXTRA int=1)");
}

}  // namespace
