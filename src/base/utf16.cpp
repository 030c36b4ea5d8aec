/*
 * Turns little-endian UTF-16 bytes into UTF-8 in one pass, joining surrogate pairs itself and
 * leaving the byte encoding to AppendRune.
 */
#include "base/utf16.h"

#include "base/utf8.h"

namespace base {

std::string Utf16LeToUtf8(std::string_view bytes) {
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[2 * i]) |
           (static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  std::string out;
  out.reserve(units * 3 / 2);
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      AppendRune(out, u);
    } else if (u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      AppendRune(out, kRuneError);
    }
  }
  return out;
}

}  // namespace base
