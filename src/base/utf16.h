// UTF-16 text held in bytes, as some editors save small configuration files.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Reads bytes as little-endian 16-bit units (a final odd byte is dropped), decodes them
// as UTF-16 with an unpaired surrogate becoming U+FFFD, and encodes the text as UTF-8.
// A byte-order mark is decoded like any other character (U+FEFF).
std::string Utf16LeToUtf8(std::string_view bytes);

}  // namespace base
