#include <windows.h>

#include "fault_kill.h"

namespace ktest {
void KillSelfNow() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  ::ExitProcess(137);  // not reached
}
}  // namespace ktest
