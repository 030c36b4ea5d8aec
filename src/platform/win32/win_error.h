// SysError from a Win32 error code; the Windows half of the OS-error boundary.
#pragma once

#include <windows.h>

#include <string>

#include "platform/error.h"

namespace platform::win32 {

// An error for op on path (and path2) with the code and the system's text for it.
SysError WinError(std::string op, DWORD code, std::string path = {}, std::string path2 = {});

// The same with GetLastError(), read before anything else can overwrite it.
SysError LastError(const char* op, const std::string& path = {}, const std::string& path2 = {});

// The system's message for a Win32 error code or HRESULT, trailing white space removed.
std::string SystemMessage(DWORD code);

}  // namespace platform::win32
