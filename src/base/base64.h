// Standard base64 (the RFC 4648 alphabet, with padding), as release signatures and
// release keys are written.
//
// Decoded here rather than by the system: OpenSSL's decoder exists in the native build
// only, and the Windows one (crypt32) is not imported by the programs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The bytes of text, or nothing when text is not strictly standard base64: only the
// characters A-Z, a-z, 0-9, '+' and '/', a length that is a multiple of four, '=' only
// as the last one or two characters, and the unused bits before the padding zero. No
// white space is skipped. So each byte string has exactly one accepted text.
std::optional<std::string> DecodeBase64(std::string_view text);

// The standard base64 text of bytes, with padding.
std::string EncodeBase64(std::string_view bytes);

}  // namespace base
