// Test fixture: opens the updater's progress window through the desktop module, sets it to 37% and
// keeps it open until the file named by the first argument exists (60 seconds at most), or for three
// seconds without an argument; then closes it.
// Exits 0 after a normal close, 1 when the window could not be created.
#include <windows.h>

#include "desktop/ui/progress.h"

namespace {

constexpr ULONGLONG kStopFileWaitMs = 60000;
constexpr ULONGLONG kPlainWaitMs = 3000;
constexpr DWORD kPollMs = 50;

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* stopFile = argc > 1 ? argv[1] : nullptr;
  auto ui = desktop::OpenNativeProgress("Korvex", desktop::ProgressPhase::Downloading);
  if (ui->Window() == 0) return 1;
  ui->SetProgress(37, 100);
  const ULONGLONG deadline = GetTickCount64() + (stopFile ? kStopFileWaitMs : kPlainWaitMs);
  while (GetTickCount64() < deadline && !(stopFile && exists(stopFile))) Sleep(kPollMs);
  ui->Close();
  return 0;
}
