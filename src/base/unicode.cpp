/*
 * Answers questions about single code points by binary search in sorted tables, with the low code
 * points handled in code, and builds the string functions on top. TrimSpace, EqualFold and
 * FoldCase walk UTF-8 with DecodeRune and move on by the width it returns, while ToLowerAscii
 * works on plain bytes. Nothing is kept between calls.
 */
#include "base/unicode.h"
#include "base/case_fold.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace base {
namespace {

struct Range {
  char32_t lo, hi;
};
struct DigitRange {
  char32_t lo, hi, zero;
};
struct FoldPair {
  char32_t from, to;
};

#include "unicode_tables.inc"

// The range of table holding r, or nullptr.
template <class T, std::size_t N>
const T* findRange(const T (&table)[N], char32_t r) {
  // Finds the first range starting past r, so the one before it is the sole candidate; this needs
  // ranges sorted by lo that do not overlap.
  const T* it =
      std::upper_bound(std::begin(table), std::end(table), r, [](char32_t v, const T& e) { return v < e.lo; });
  if (it == std::begin(table)) return nullptr;
  --it;
  return r <= it->hi ? it : nullptr;
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return findRange(kPrintRanges, r) != nullptr;
}

bool IsDecimalDigit(char32_t r, int* value) {
  const DigitRange* d = findRange(kDigitRanges, r);
  if (d == nullptr) return false;
  // With a zero of U+0660, U+0663 gives 3.
  if (value != nullptr) *value = static_cast<int>(r - d->zero);
  return true;
}

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  // Finds the first pair whose from is not below r; that may be a later code point's pair, hence
  // the equality test.
  const FoldPair* it = std::lower_bound(std::begin(kFoldPairs), std::end(kFoldPairs), r,
                                        [](const FoldPair& e, char32_t v) { return e.from < v; });
  return (it != std::end(kFoldPairs) && it->from == r) ? it->to : r;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(begin));
    if (!d.valid || !IsSpace(d.rune)) break;
    begin += d.width;
  }
  // Walk forward from there, remembering where the last non-space rune ended; an
  // invalid byte counts as non-space.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    i += d.width;
    if (!d.valid || !IsSpace(d.rune)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    // DecodeRune yields U+FFFD for an invalid byte, so invalid bytes compare as U+FFFD.
    const DecodedRune ra = DecodeRune(a);
    const DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    // Equal text can differ in byte length: U+212A takes three bytes and folds to the one-byte
    // 'k', so sizes can't be compared up front.
    if (ra.rune != rb.rune && SimpleFold(ra.rune) != SimpleFold(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    // An invalid byte comes out as U+FFFD, three bytes for one, so the result can outgrow the
    // reserve.
    AppendRune(out, SimpleFold(r.rune));
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace base
