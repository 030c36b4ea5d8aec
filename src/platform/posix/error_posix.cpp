#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/posix/errno_error.h"

namespace platform {

namespace posix {

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI flavour (fills buf);
// the overloads pick whichever the C library declares.
[[maybe_unused]] std::string messageFrom(const char* result, const char*) { return result; }
[[maybe_unused]] std::string messageFrom(int result, const char* buf) {
  return result == 0 ? std::string(buf) : std::string();
}

std::string errnoText(int err) {
  char buf[256] = {};
  std::string text = messageFrom(strerror_r(err, buf, sizeof buf), buf);
  if (text.empty()) text = "errno " + std::to_string(err);
  return text;
}

}  // namespace

SysError ErrnoError(std::string op, int err, std::string path, std::string path2) {
  SysError e;
  e.op = std::move(op);
  e.path = std::move(path);
  e.path2 = std::move(path2);
  e.code = err;
  e.message = errnoText(err);
  return e;
}

}  // namespace posix

bool IsNotFound(const SysError& e) { return e.code == ENOENT || e.code == ENOTDIR; }

bool IsHeldByOther(const SysError& e) { return e.code == EBUSY || e.code == ETXTBSY; }

bool IsNoSpace(const SysError& e) { return e.code == ENOSPC || e.code == EDQUOT || e.code == EFBIG; }

bool IsAccessDenied(const SysError& e) { return e.code == EACCES || e.code == EPERM || e.code == EROFS; }

}  // namespace platform
