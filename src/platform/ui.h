// Native user interface. On Windows the system DLLs are bound by name on first use,
// from System32 only; the POSIX backend writes the box to standard error.
#pragma once

#include <string>

namespace platform {

// A modal error box (MessageBoxW, no owner, MB_OK | MB_ICONERROR) that returns when
// dismissed. The caller has already refused texts holding NUL characters.
void ShowErrorBox(const std::string& title, const std::string& message);

}  // namespace platform
