// The operating system's cryptographic random source.
#pragma once

#include <cstddef>

#include "platform/error.h"

namespace platform {

// Fills buf with size bytes from the system's cryptographic random generator
// (getrandom on POSIX, BCryptGenRandom on Windows). On failure part of buf may
// already have been written. Safe to call from any thread.
[[nodiscard]] Status RandomBytes(void* buf, std::size_t size);

}  // namespace platform
