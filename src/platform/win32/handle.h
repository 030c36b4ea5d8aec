// Owners of Win32 handles and OS-allocated buffers: every path closes or frees them.
#pragma once

#include <windows.h>
// CoTaskMemFree; WIN32_LEAN_AND_MEAN leaves the COM headers out of windows.h.
#include <objbase.h>

#include <memory>

#include "platform/unique_resource_internal.h"
#include "platform/win32/system_dll.h"

namespace platform::win32 {

// Kernel object handles and search handles: both NULL and INVALID_HANDLE_VALUE mean
// "none", because Win32 functions use either for failure.
struct Win32HandleValues {
  using Handle = HANDLE;
  static constexpr Handle kNone = nullptr;
  static bool Valid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};
// A kernel object handle closed with CloseHandle.
struct KernelHandleTraits : Win32HandleValues {
  static void Close(Handle h) { CloseHandle(h); }
};
using UniqueHandle = detail::UniqueResource<KernelHandleTraits>;
// A directory search handle from FindFirstFileExW.
struct FindHandleTraits : Win32HandleValues {
  static void Close(Handle h) { FindClose(h); }
};
using FindHandle = detail::UniqueResource<FindHandleTraits>;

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
