#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "platform/random.h"

namespace platform {

Status RandomBytes(void* buf, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    // BCryptGenRandom takes a ULONG count; larger requests go in pieces.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, std::numeric_limits<ULONG>::max()));
    const NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) {
      // An NTSTATUS has no FormatMessage text of its own; its hex value is what documents it.
      char text[40];
      std::snprintf(text, sizeof text, "NTSTATUS 0x%08lX", static_cast<unsigned long>(st));
      SysError e;
      e.op = "BCryptGenRandom";
      e.code = static_cast<std::int64_t>(static_cast<std::uint32_t>(st));
      e.message = text;
      return std::unexpected(e);
    }
    p += chunk;
    size -= chunk;
  }
  return {};
}

}  // namespace platform
