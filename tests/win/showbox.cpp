// Test fixture: shows the same kind of error box the updater's fatal path shows, so that
// boxreader can be checked against a known text. Optional arguments replace the text and the caption.
// Exits 0 when the box was dismissed with OK, 1 otherwise.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* text = argc > 1 ? argv[1] : L"msg\n\n\u65e5\u5fd7: C:\\x\\log\\update.log";
  const wchar_t* caption = argc > 2 ? argv[2] : L"Korvex";
  return MessageBoxW(nullptr, text, caption, MB_OK | MB_ICONERROR) == IDOK ? 0 : 1;
}
