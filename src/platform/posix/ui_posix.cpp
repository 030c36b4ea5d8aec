#include "platform/env.h"
#include "platform/ui.h"

namespace platform {

// Without a desktop the box is the title and the message on standard error.
void ShowErrorBox(const std::string& title, const std::string& message) {
  WriteStderr(title + "\n" + message + "\n");
}

}  // namespace platform
