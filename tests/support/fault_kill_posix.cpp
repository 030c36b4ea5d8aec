#include <unistd.h>
#include <csignal>

#include "fault_kill.h"

namespace ktest {
void KillSelfNow() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}
}  // namespace ktest
