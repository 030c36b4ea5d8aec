/*
 * Trims a kind and lower-cases it rune by rune, leaving non-ASCII letters alone but for two.
 */
#include "desktop/release/kind_internal.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace desktop {

std::string NormalizeKind(std::string_view kind) {
  std::string_view s = base::TrimSpace(kind);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.width);
    char32_t r = d.rune;
    if (r >= 'A' && r <= 'Z') {
      r += 'a' - 'A';
    } else if (r == 0x130) {
      r = 'i';
    } else if (r == 0x212A) {
      r = 'k';
    }
    base::AppendRune(out, r);
  }
  return out;
}

}  // namespace desktop
