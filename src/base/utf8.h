// UTF-8 decoding and encoding with Go's rules: an invalid byte decodes as
// U+FFFD with width 1; surrogate halves and overlong forms are invalid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed; 0 only for empty input
  bool valid;         // false for an invalid encoding (rune is then U+FFFD, width 1)
};

DecodedRune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUtf8(std::string_view s);

}  // namespace base
