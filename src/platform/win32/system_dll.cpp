#include "platform/win32/system_dll.h"

namespace platform::win32 {

FARPROC SystemProcAddress(const wchar_t* dll, const char* name) {
  // Each call takes one more reference on the module; it is never freed, so the
  // returned address stays valid. Callers keep the address rather than call again.
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return GetProcAddress(module, name);
}

}  // namespace platform::win32
