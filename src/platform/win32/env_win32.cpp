#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include "platform/env.h"
#include "platform/win32/handle.h"
#include "platform/win32/system_dll.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace platform {

namespace {

using win32::Utf8ToWide;
using win32::WideToUtf8;

// FOLDERID_RoamingAppData, spelled out so that no GUID library is needed.
constexpr GUID kRoamingAppData = {0x3eb685db, 0x65f9, 0x4cf6, {0xa0, 0x3a, 0xe3, 0xef, 0x65, 0x72, 0x9f, 0x3d}};

bool validName(const std::string& name, std::wstring& wide) {
  return !name.empty() && name.find('=', 1) == std::string::npos && name.find('\0') == std::string::npos &&
         Utf8ToWide(name, wide);
}

// One write of text to a standard handle. A console gets UTF-16 (it would show UTF-8
// bytes in its code page); files and pipes get the UTF-8 bytes.
bool writeStd(DWORD which, const std::string& text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;  // no stream: nothing to do
  if (text.empty()) return true;
  DWORD mode = 0, written = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = win32::Utf8ToWideLossy(text);
    return WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) != 0;
  }
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 && written == text.size();
}

}  // namespace

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wname;
  if (!validName(name, wname)) return std::nullopt;
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // Zero is both "not set" and "set to the empty string".
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return WideToUtf8(buf);
    }
    buf.resize(n);  // n is the size needed, terminator included
  }
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wname;
  if (!validName(name, wname)) return;
  if (!value) {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
    return;
  }
  SetEnvironmentVariableW(wname.c_str(), win32::Utf8ToWideLossy(*value).c_str());
}

std::vector<std::string> CommandLineArgs(int /*argc*/, char** /*argv*/) {
  // The narrow argv went through the ANSI code page; the wide command line did not.
  // shell32 is bound on first use, never imported: loading it (and the user32 and gdi32
  // it pulls in) would slow every start of the launcher, which never asks for it.
  static auto* const split = win32::SystemProc<decltype(CommandLineToArgvW)>(L"shell32.dll", "CommandLineToArgvW");
  std::vector<std::string> out;
  if (split == nullptr) return out;
  int n = 0;
  win32::LocalPtr<LPWSTR> argv(split(GetCommandLineW(), &n));
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(WideToUtf8(argv.get()[i]));
  return out;
}

Result<std::string> UserConfigDir() {
  // Bound on first use, like CommandLineToArgvW above.
  static auto* const knownFolder =
      win32::SystemProc<decltype(SHGetKnownFolderPath)>(L"shell32.dll", "SHGetKnownFolderPath");
  if (knownFolder == nullptr) {
    return std::unexpected(win32::WinError("SHGetKnownFolderPath", ERROR_PROC_NOT_FOUND));
  }
  PWSTR raw = nullptr;
  const HRESULT hr = knownFolder(kRoamingAppData, 0, nullptr, &raw);
  win32::CoTaskPtr<wchar_t> owner(raw);
  if (FAILED(hr)) return std::unexpected(win32::WinError("SHGetKnownFolderPath", static_cast<DWORD>(hr)));
  return WideToUtf8(raw);
}

Result<std::string> UserTempDir() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return std::unexpected(win32::LastError("GetTempPathW"));
  std::wstring dir(buffer, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return WideToUtf8(dir.c_str());
}

void WriteStderr(const std::string& text) { writeStd(STD_ERROR_HANDLE, text); }

bool WriteStdout(const std::string& text) { return writeStd(STD_OUTPUT_HANDLE, text); }

}  // namespace platform
