// Unicode character classes and case folding, from tables generated at build time
// out of Debian's Unicode data files (UnicodeData.txt, CaseFolding.txt).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Go's unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 and category Zs/Zl/Zp.
bool IsSpace(char32_t r);
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);
// Unicode decimal digit (category Nd); value is set to its digit value.
bool IsDecimalDigit(char32_t r, int* value = nullptr);
// The simple case folding of r (CaseFolding.txt statuses C and S); r itself when none.
char32_t SimpleFold(char32_t r);

// Removes Unicode white space (IsSpace) from both ends.
std::string_view TrimSpace(std::string_view s);
// TrimSpace as an owned string.
inline std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }
// ASCII letters lower-cased, every other byte unchanged.
std::string ToLowerAscii(std::string_view s);
// Equal under Unicode simple case folding (Go's strings.EqualFold).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base
