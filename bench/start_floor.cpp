// start_floor: the least any launcher program can do. It starts the application at a fixed
// place below its own directory (app/korvex/1.0.0/korvex.exe, where launcher_overhead.py
// installs it), detached from its own directory, and exits: no log, no state.json, no
// checks. launcher_overhead.py measures it beside the launcher, so that the launcher's
// figure can be read against what one more process start costs on the machine.
#include <string>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/process.h"

int main() {
  auto self = platform::SelfExePath();
  if (!self) return 1;
  const std::string dir = base::path::Join({base::path::Dir(*self), "app", "korvex", "1.0.0"});
  const platform::ProcessSpec app{base::path::Join({dir, "korvex.exe"}), {}, dir};
  return platform::StartProcess(app, platform::StartStyle::Detached) ? 0 : 1;
}
