#include <csignal>
#include <unistd.h>

#include "fault_kill.h"

namespace faulttest {
void KillSelfNow() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}
}  // namespace faulttest
