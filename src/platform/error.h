// Errors as the operating system reports them. The OS code is mapped to its
// message once, here at the boundary; modules above wrap SysError into er::Error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace platform {

struct SysError {
  std::string op;         // "open", "rename", "CreateProcess", ...
  std::string path;       // the path acted on; may be empty
  std::string path2;      // second path of a two-path operation (rename); may be empty
  std::int64_t code = 0;  // errno or GetLastError()
  std::string message;    // the OS's own text for code

  // "op path: message", or "op old new: message" for two-path operations.
  std::string Text() const;
};

template <class T>
using Result = std::expected<T, SysError>;

// Success or a SysError. Marked nodiscard on every function that returns it.
using Status = std::expected<void, SysError>;

// True when the error means the path does not exist.
bool IsNotFound(const SysError& e);

// True when the error means that another program holds the file open or locked for the
// moment (a virus scanner, the search indexer): the same call may well succeed shortly after.
// Windows: access denied, sharing or lock violation; POSIX: EBUSY, ETXTBSY.
bool IsHeldByOther(const SysError& e);

// True when the volume is full (Windows: disk full, handle-disk-full; POSIX: ENOSPC, EDQUOT, EFBIG).
bool IsNoSpace(const SysError& e);
// True when the user may not write there (Windows: access denied, write-protected; POSIX: EACCES,
// EPERM, EROFS). On Windows a file held by another program reads alike (IsHeldByOther).
bool IsAccessDenied(const SysError& e);

}  // namespace platform
