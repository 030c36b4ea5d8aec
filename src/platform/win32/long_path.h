// Paths at the Win32 file API. Paths inside the program are plain UTF-8 ("C:\dir\file",
// "\\server\share\x", relative ones too); only at the call do long ones take the
// \\?\ form, which lifts the MAX_PATH limit but also switches off the API's own cleaning.
#pragma once

#include <windows.h>

#include <string>

#include "platform/error.h"

namespace platform::win32 {

// CreateDirectoryW's limit, the strictest of the file APIs (MAX_PATH less room for an 8.3 name).
inline constexpr std::size_t kMaxShortPath = MAX_PATH - 12;

// The absolute, cleaned form of path by GetFullPathNameW: separators become '\', "."
// and ".." are resolved against the working directory. False (GetLastError set) on failure.
bool FullPath(const std::wstring& path, std::wstring& out);

// The form of path to hand to a file API. A short absolute path passes unchanged; any
// other is made absolute and cleaned first, and gets the \\?\ prefix (\\?\UNC\ for a
// UNC path) when it reaches kMaxShortPath. Paths already in \\?\ form pass unchanged.
std::wstring ExtendedPath(const std::wstring& path);

// path without its \\?\ or \\?\UNC\ prefix when the result is shorter than MAX_PATH,
// so that what the system reports looks like what users and other programs write.
std::wstring StripExtendedPrefix(const std::wstring& path);

// path in UTF-16, refused with an error for op when it is not valid UTF-8 or holds a NUL.
Result<std::wstring> WidePath(const std::string& path, const char* op);
// WidePath followed by ExtendedPath: what the file APIs receive.
Result<std::wstring> NativePath(const std::string& path, const char* op);

}  // namespace platform::win32
