#include <windows.h>

#include "fault_kill.h"

namespace faulttest {
void KillSelfNow() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  ::ExitProcess(137);  // not reached
}
}  // namespace faulttest
