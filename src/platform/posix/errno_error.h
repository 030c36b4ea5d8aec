// SysError from an errno value; the POSIX half of the OS-error boundary.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform::posix {

// An error for op on path (and path2) with the errno value err and strerror's text.
SysError ErrnoError(std::string op, int err, std::string path = {}, std::string path2 = {});

}  // namespace platform::posix
