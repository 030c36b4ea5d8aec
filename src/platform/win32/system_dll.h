// Functions of system DLLs bound by name at run time, from System32 only. The install
// directory is writable by the user, so a DLL planted beside the program must never
// be loaded in place of the system's: the ordinary search order would find it first.
#pragma once

#include <windows.h>

#include <type_traits>

namespace platform::win32 {

// The address of name in the system DLL dll (a bare file name such as L"user32.dll"),
// loaded with LOAD_LIBRARY_SEARCH_SYSTEM32 and kept loaded for the life of the process;
// nullptr when the DLL or the function is missing.
FARPROC SystemProcAddress(const wchar_t* dll, const char* name);

// SystemProcAddress typed as the function: SystemProc<decltype(MessageBoxW)>(L"user32.dll", "MessageBoxW").
template <class Fn>
Fn* SystemProc(const wchar_t* dll, const char* name) {
  static_assert(std::is_function_v<Fn>, "SystemProc takes a function type");
  // Through void (*)(), the generic function pointer type, which keeps -Wcast-function-type quiet.
  return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(SystemProcAddress(dll, name)));
}

}  // namespace platform::win32
