#include <sys/random.h>

#include <cerrno>

#include "platform/posix/errno_error.h"
#include "platform/random.h"

namespace platform {

Status RandomBytes(void* buf, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buf);
  while (size > 0) {
    // Without GRND_NONBLOCK this waits for the pool to be initialised once at boot,
    // then never blocks; large requests may come back short and are simply continued.
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posix::ErrnoError("getrandom", errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace platform
