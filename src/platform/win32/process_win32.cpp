#include <windows.h>

#include <memory>

#include "platform/process.h"
#include "platform/win32/handle.h"
#include "platform/win32/long_path.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace platform {

namespace {

using win32::LastError;
using win32::UniqueHandle;
using win32::WinError;

// A PROC_THREAD_ATTRIBUTE_LIST with room for one attribute, deleted on every path.
class AttributeList {
 public:
  AttributeList() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size)) list_ = list;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  // bInheritHandles must be TRUE for the standard handles to reach the child; the handle
  // list keeps every other inheritable handle of this process out of it. The list points
  // into this object, so the value lives as long as the list.
  bool InheritOnly(HANDLE handle) {
    inherited_[0] = handle;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited_, sizeof inherited_,
                                     nullptr, nullptr);
  }

 private:
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  HANDLE inherited_[1] = {nullptr};
};

// The command line of the child: the program in quotes, then each argument quoted by
// the rules CommandLineToArgvW reads.
Result<std::wstring> commandLineOf(const ProcessSpec& spec, const char* op) {
  // argv[0] is parsed by other rules than the arguments (no backslash escapes), and a
  // program path holds no quotes, so plain quotes around it are exact.
  std::string commandLine = "\"" + spec.program + "\"";
  for (const auto& arg : spec.args) {
    commandLine += ' ';
    commandLine += QuoteWindowsArg(arg);
  }
  std::wstring wide;
  if (commandLine.find('\0') != std::string::npos || !win32::Utf8ToWide(commandLine, wide)) {
    return std::unexpected(WinError(op, ERROR_NO_UNICODE_TRANSLATION, spec.program));
  }
  return wide;
}

// The child's working directory as a full path; empty when it starts in ours.
Result<std::wstring> workdirOf(const ProcessSpec& spec, const char* op) {
  std::wstring workdir;
  if (spec.workdir.empty()) return workdir;
  auto w = win32::WidePath(spec.workdir, op);
  if (!w) return std::unexpected(w.error());
  if (!win32::FullPath(*w, workdir)) return std::unexpected(LastError(op, spec.workdir));
  return workdir;
}

// The child's standard streams all on null, its inherited handles limited by attributes,
// and its window hidden when it starts hidden.
STARTUPINFOEXW startupInfo(HANDLE null, const AttributeList& attributes, StartStyle style) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null;
  si.StartupInfo.hStdOutput = null;
  si.StartupInfo.hStdError = null;
  si.lpAttributeList = attributes.get();
  if (style == StartStyle::Hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  return si;
}

// A hidden child gets no console window, a detached one no console of ours.
DWORD creationFlags(StartStyle style) {
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
  return flags | (style == StartStyle::Hidden ? CREATE_NO_WINDOW : DETACHED_PROCESS);
}

}  // namespace

Status StartProcess(const ProcessSpec& spec, StartStyle style) {
  const char* const op = "CreateProcess";
  auto program = win32::WidePath(spec.program, op);
  if (!program) return std::unexpected(program.error());
  const std::wstring application = win32::ExtendedPath(*program);
  auto commandLine = commandLineOf(spec, op);
  if (!commandLine) return std::unexpected(commandLine.error());
  auto workdir = workdirOf(spec, op);
  if (!workdir) return std::unexpected(workdir.error());

  // One inheritable handle on the null device serves as all three standard streams.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                OPEN_EXISTING, 0, nullptr));
  if (!null) return std::unexpected(LastError(op, "NUL"));
  AttributeList attributes;
  if (attributes.get() == nullptr || !attributes.InheritOnly(null.get())) {
    return std::unexpected(LastError(op, spec.program));
  }
  STARTUPINFOEXW si = startupInfo(null.get(), attributes, style);

  PROCESS_INFORMATION pi{};
  // A null environment block: the child inherits ours.
  if (!CreateProcessW(application.c_str(), commandLine->data(), nullptr, nullptr, TRUE, creationFlags(style), nullptr,
                      workdir->empty() ? nullptr : workdir->c_str(), &si.StartupInfo, &pi)) {
    return std::unexpected(LastError(op, spec.program));
  }
  // Never waited for nor watched.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

void ExitNow(int status) { ExitProcess(static_cast<UINT>(status)); }

long long CurrentProcessId() { return static_cast<long long>(GetCurrentProcessId()); }

}  // namespace platform
