// Test helper for end-to-end runs under Wine: finds a window another process shows, reports what it
// says and dismisses it, so a test can assert the exact text of a native message box.
//
//   boxreader.exe --caption TEXT [--timeout-ms N] [--out FILE]
//
// waits for a top-level dialog (class "#32770") with that caption, writes its message text in UTF-8
// (byte for byte, no line-end translation) to stdout or FILE, presses OK and exits 0.
//
//   boxreader.exe --progress [--caption TEXT] [--timeout-ms N] [--out FILE] [--rects] [--close]
//
// waits for the updater's progress window (class "KorvexUpdateProgress", with that caption if one is
// given) and writes three UTF-8 lines, each ending in "\n": its caption, the text of its label and the
// position of its progress bar in decimal. With --rects three more lines follow, "label X Y W H",
// "bar X Y W H" (the controls' client areas) and "caption X Y W H" (the window's title bar), in
// screen pixels, to find them on a screenshot. The window is left open, unless --close: then, after
// the report, it is sent the close request the caption's close button sends (WM_CLOSE) and
// boxreader waits for it to go.
//
// Exit codes: 0 done, 2 bad command line, 3 no such window before the timeout, 4 the window did not
// close after OK was pressed (or after --close), 5 the text could not be read or written.
//
// Each mode is one function over the shared window helpers, with an entry in kModes.
#include <windows.h>

#include <commctrl.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;
constexpr int kExitStillOpen = 4;
constexpr int kExitIo = 5;

constexpr DWORD kPollMs = 50;
constexpr DWORD kCloseWaitMs = 5000;
constexpr wchar_t kDialogClass[] = L"#32770";
constexpr wchar_t kProgressClass[] = L"KorvexUpdateProgress";
// The message text of a message box is the static control with this id (Windows and Wine agree).
constexpr int kMessageTextId = 0xFFFF;

struct Options {
  std::wstring mode = L"box";
  std::wstring caption;
  std::wstring windowClass;  // empty: the mode's default
  DWORD timeoutMs = 20000;
  std::optional<std::wstring> out;
  bool rects = false;
  bool close = false;
};

std::string toUtf8(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

void complain(const std::wstring& what) { std::fputs(("boxreader: " + toUtf8(what) + "\n").c_str(), stderr); }

std::wstring windowText(HWND hwnd) {
  const int len = GetWindowTextLengthW(hwnd);
  if (len <= 0) return {};
  std::wstring text(static_cast<size_t>(len) + 1, L'\0');
  const int got = GetWindowTextW(hwnd, text.data(), len + 1);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

std::wstring className(HWND hwnd) {
  wchar_t buf[256] = {};
  const int n = GetClassNameW(hwnd, buf, 256);
  return std::wstring(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

struct FindRequest {
  const std::wstring* windowClass;
  const std::wstring* caption;  // null: any caption
  HWND found = nullptr;
};

BOOL CALLBACK matchTopLevel(HWND hwnd, LPARAM param) {
  auto* req = reinterpret_cast<FindRequest*>(param);
  // A window still being initialised is not visible yet and may not hold its text.
  if (!IsWindowVisible(hwnd)) return TRUE;
  if (className(hwnd) != *req->windowClass) return TRUE;
  if (req->caption != nullptr && windowText(hwnd) != *req->caption) return TRUE;
  req->found = hwnd;
  return FALSE;
}

// Polls the top-level windows until one of the class has exactly the caption (any caption when it is
// null), or the time is up.
HWND waitForTopLevel(const std::wstring& windowClass, const std::wstring* caption, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    FindRequest req{&windowClass, caption};
    EnumWindows(matchTopLevel, reinterpret_cast<LPARAM>(&req));
    if (req.found) return req.found;
    if (GetTickCount64() >= deadline) return nullptr;
    Sleep(kPollMs);
  }
}

struct ChildScan {
  std::vector<HWND> statics;
};

BOOL CALLBACK collectStatics(HWND hwnd, LPARAM param) {
  auto* scan = reinterpret_cast<ChildScan*>(param);
  if (className(hwnd) == L"Static" && (GetWindowLongW(hwnd, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
    scan->statics.push_back(hwnd);
  }
  return TRUE;
}

// The message text: the control with the well-known id, else the only text-bearing static child.
std::optional<std::wstring> messageText(HWND dialog) {
  if (HWND text = GetDlgItem(dialog, kMessageTextId)) return windowText(text);
  ChildScan scan;
  EnumChildWindows(dialog, collectStatics, reinterpret_cast<LPARAM>(&scan));
  std::optional<std::wstring> result;
  for (HWND h : scan.statics) {
    std::wstring t = windowText(h);
    if (t.empty()) continue;
    if (result) return std::nullopt;  // ambiguous: refuse to guess
    result = std::move(t);
  }
  return result;
}

bool waitClosed(HWND hwnd, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (IsWindow(hwnd)) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(kPollMs);
  }
  return true;
}

// Presses the dialog's OK button the way a click would report it; posting does not depend on the
// dialog being the foreground window.
void pressOk(HWND dialog) {
  HWND ok = GetDlgItem(dialog, IDOK);
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
}

bool writeOutput(const Options& opt, const std::string& bytes) {
  if (!opt.out) {
    _setmode(_fileno(stdout), _O_BINARY);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    return std::fflush(stdout) == 0 && ok;
  }
  FILE* f = _wfopen(opt.out->c_str(), L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

int runBox(const Options& opt) {
  const std::wstring cls = opt.windowClass.empty() ? std::wstring(kDialogClass) : opt.windowClass;
  HWND dialog = waitForTopLevel(cls, &opt.caption, opt.timeoutMs);
  if (!dialog) {
    complain(L"no window of class \"" + cls + L"\" with caption \"" + opt.caption + L"\" appeared");
    return kExitTimeout;
  }
  const std::optional<std::wstring> text = messageText(dialog);
  if (!text) {
    complain(L"cannot tell the message text of the dialog");
    return kExitIo;
  }
  if (!writeOutput(opt, toUtf8(*text))) {
    complain(L"cannot write the text");
    return kExitIo;
  }
  pressOk(dialog);
  if (!waitClosed(dialog, kCloseWaitMs)) {
    complain(L"the dialog did not close after OK");
    return kExitStillOpen;
  }
  return kExitOk;
}

struct ChildFind {
  const wchar_t* windowClass;  // null: every child
  std::vector<HWND> found;
};

BOOL CALLBACK collectClass(HWND hwnd, LPARAM param) {
  auto* find = reinterpret_cast<ChildFind*>(param);
  if (!find->windowClass || _wcsicmp(className(hwnd).c_str(), find->windowClass) == 0) find->found.push_back(hwnd);
  return TRUE;
}

// The only child of the class (compared without case, as the system does); null when there is none
// or more than one.
HWND onlyChild(HWND parent, const wchar_t* windowClass) {
  ChildFind find{windowClass, {}};
  EnumChildWindows(parent, collectClass, reinterpret_cast<LPARAM>(&find));
  return find.found.size() == 1 ? find.found[0] : nullptr;
}

// "NAME X Y W H\n" for a rectangle in screen coordinates.
std::string rectLine(const char* name, const RECT& r) {
  return std::string(name) + " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
         std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top) + "\n";
}

// A control's client area in screen coordinates.
std::string screenRect(const char* name, HWND control) {
  RECT r{};
  GetClientRect(control, &r);
  POINT origin{r.left, r.top};
  ClientToScreen(control, &origin);
  return rectLine(name, RECT{origin.x, origin.y, origin.x + r.right - r.left, origin.y + r.bottom - r.top});
}

// The window's title bar in screen coordinates, as the system lays it out (whoever draws it).
std::string captionRect(HWND window) {
  TITLEBARINFO info{};
  info.cbSize = sizeof info;
  if (!GetTitleBarInfo(window, &info)) return rectLine("caption", RECT{});
  return rectLine("caption", info.rcTitleBar);
}

int runProgress(const Options& opt) {
  const std::wstring cls = opt.windowClass.empty() ? std::wstring(kProgressClass) : opt.windowClass;
  const std::wstring* caption = opt.caption.empty() ? nullptr : &opt.caption;
  HWND window = waitForTopLevel(cls, caption, opt.timeoutMs);
  if (!window) {
    complain(L"no window of class \"" + cls + L"\" appeared");
    return kExitTimeout;
  }
  // The window is visible from its creation on, before its controls exist: give them time.
  const ULONGLONG deadline = GetTickCount64() + opt.timeoutMs;
  HWND label = nullptr;
  HWND bar = nullptr;
  for (;;) {
    label = onlyChild(window, L"Static");
    bar = onlyChild(window, PROGRESS_CLASSW);
    if ((label && bar) || GetTickCount64() >= deadline) break;
    Sleep(kPollMs);
  }
  if (!label || !bar) {
    ChildFind all{nullptr, {}};
    EnumChildWindows(window, collectClass, reinterpret_cast<LPARAM>(&all));
    std::wstring classes;
    for (HWND h : all.found) classes += L" \"" + className(h) + L"\"";
    complain(L"the window does not hold exactly one label and one progress bar; its children:" + classes);
    return kExitIo;
  }
  const LRESULT position = SendMessageW(bar, PBM_GETPOS, 0, 0);
  std::string report = toUtf8(windowText(window)) + "\n" + toUtf8(windowText(label)) + "\n" +
                       std::to_string(static_cast<long long>(position)) + "\n";
  if (opt.rects) report += screenRect("label", label) + screenRect("bar", bar) + captionRect(window);
  if (!writeOutput(opt, report)) {
    complain(L"cannot write the report");
    return kExitIo;
  }
  if (opt.close) {
    // Posted, as the system queues the close request of a click; no need to be the foreground window.
    PostMessageW(window, WM_CLOSE, 0, 0);
    if (!waitClosed(window, kCloseWaitMs)) {
      complain(L"the progress window did not close");
      return kExitStillOpen;
    }
  }
  return kExitOk;
}

struct Mode {
  const wchar_t* name;
  int (*run)(const Options&);
  bool needsCaption;
};

constexpr Mode kModes[] = {
    {L"box", runBox, true},
    {L"progress", runProgress, false},
};

void usage() {
  std::fputs(
      "usage: boxreader.exe [--box] --caption TEXT [--class NAME] [--timeout-ms N] [--out FILE]\n"
      "       boxreader.exe --progress [--caption TEXT] [--class NAME] [--timeout-ms N] [--out FILE] [--rects]\n"
      "                     [--close]\n"
      "  --box         read a message box's text and press OK (default)\n"
      "  --progress    report a progress window's caption, label and bar position\n"
      "  --caption     exact window caption to wait for\n"
      "  --class       window class (default \"#32770\" for --box, \"KorvexUpdateProgress\" for --progress)\n"
      "  --timeout-ms  how long to wait for the window (default 20000)\n"
      "  --out         write the text to FILE instead of stdout\n"
      "  --rects       (--progress) also report the label's and the bar's screen rectangles\n"
      "  --close       (--progress) then close the window as its close button does, and wait for it to go\n",
      stderr);
}

std::optional<Options> parseArgs(int argc, wchar_t** argv) {
  Options opt;
  bool haveCaption = false;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg = argv[i];
    bool isMode = false;
    for (const Mode& m : kModes) {
      if (arg.size() > 2 && arg.substr(0, 2) == L"--" && arg.substr(2) == m.name) {
        opt.mode = m.name;
        isMode = true;
      }
    }
    if (isMode) continue;
    if (arg == L"--rects") {
      opt.rects = true;
      continue;
    }
    if (arg == L"--close") {
      opt.close = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const wchar_t* value = argv[++i];
    if (arg == L"--caption") {
      opt.caption = value;
      haveCaption = true;
    } else if (arg == L"--class") {
      opt.windowClass = value;
    } else if (arg == L"--timeout-ms") {
      wchar_t* end = nullptr;
      const unsigned long ms = std::wcstoul(value, &end, 10);
      if (end == value || *end != L'\0') return std::nullopt;
      opt.timeoutMs = static_cast<DWORD>(ms);
    } else if (arg == L"--out") {
      opt.out = value;
    } else {
      return std::nullopt;
    }
  }
  for (const Mode& m : kModes) {
    if (opt.mode == m.name && m.needsCaption && !haveCaption) return std::nullopt;
  }
  return opt;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::optional<Options> opt = parseArgs(argc, argv);
  if (!opt) {
    usage();
    return kExitUsage;
  }
  for (const Mode& m : kModes) {
    if (opt->mode == m.name) return m.run(*opt);
  }
  usage();
  return kExitUsage;
}
