// Owners of Win32 handles and OS-allocated buffers: every path closes or frees them.
#pragma once

#include <windows.h>
// CoTaskMemFree; WIN32_LEAN_AND_MEAN leaves the COM headers out of windows.h.
#include <objbase.h>

#include <memory>
#include <utility>

#include "platform/win32/system_dll.h"

namespace platform::win32 {

// A kernel object handle closed with CloseHandle. Both NULL and INVALID_HANDLE_VALUE
// mean "none", because Win32 functions use either for failure.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// A directory search handle from FindFirstFileExW.
class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (valid()) FindClose(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(static_cast<HLOCAL>(p)); }
};
// Memory the system allocated with LocalAlloc (FormatMessageW, CommandLineToArgvW).
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

struct CoTaskMemDeleter {
  void operator()(void* p) const {
    // ole32 is bound on first use, never imported (see CommandLineArgs in env_win32.cpp).
    static auto* const release = SystemProc<decltype(CoTaskMemFree)>(L"ole32.dll", "CoTaskMemFree");
    if (p != nullptr && release != nullptr) release(p);
  }
};
// Memory the system allocated with CoTaskMemAlloc (SHGetKnownFolderPath).
template <class T>
using CoTaskPtr = std::unique_ptr<T, CoTaskMemDeleter>;

}  // namespace platform::win32
