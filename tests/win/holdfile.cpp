// Test helper for end-to-end runs under Wine: another program holding a file of the install
// directory, as a virus scanner or the search indexer does for a moment on a real machine.
//
//   holdfile.exe PATH READY RELEASE TIMEOUT_MS
//
// opens PATH (a file, or a directory) for reading and writing, shared for reading and writing but
// not for deletion, so that nobody can remove, rename or replace it while it is open. Then it
// creates the file READY, and closes PATH once the file RELEASE exists or TIMEOUT_MS have passed.
//
// Exit codes: 0 held and let go, 2 bad command line, 3 PATH could not be opened.
#include <windows.h>

#include <cwchar>

namespace {

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) return 2;
  wchar_t* end = nullptr;
  const unsigned long timeoutMs = std::wcstoul(argv[4], &end, 10);
  if (end == argv[4] || *end != L'\0') return 2;

  // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened as well.
  HANDLE held = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (held == INVALID_HANDLE_VALUE) return 3;

  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);

  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!exists(argv[3]) && GetTickCount64() < deadline) Sleep(20);
  CloseHandle(held);
  return 0;
}
