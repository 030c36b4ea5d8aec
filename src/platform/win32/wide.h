// UTF-8 <-> UTF-16 at the Win32 boundary. Strings inside the program are UTF-8;
// nothing here goes through the ANSI code page.
#pragma once

#include <string>
#include <string_view>

namespace platform::win32 {

// Converts UTF-8 to UTF-16. False (and out empty) when s is not valid UTF-8 or too long.
bool Utf8ToWide(std::string_view s, std::wstring& out);
// Converts UTF-8 to UTF-16, replacing invalid sequences with U+FFFD. For display texts.
std::wstring Utf8ToWideLossy(std::string_view s);
// Converts UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(std::wstring_view w);

}  // namespace platform::win32
