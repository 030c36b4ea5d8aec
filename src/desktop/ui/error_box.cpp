/*
 * Passes a title and message to the platform's error box unless either holds a NUL.
 */
#include "desktop/ui/error_box.h"

#include "platform/ui.h"

namespace desktop {

void ShowNativeError(const std::string& title, const std::string& message) {
  if (title.find('\0') != std::string::npos || message.find('\0') != std::string::npos) return;
  platform::ShowErrorBox(title, message);
}

}  // namespace desktop
