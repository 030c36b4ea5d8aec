// The native error box of the fatal path.
#pragma once

#include <string>

namespace desktop {

// A modal error box with the title and message; returns when the user dismisses it.
// Texts holding a NUL character cannot be passed to the system: nothing is shown.
void ShowNativeError(const std::string& title, const std::string& message);

}  // namespace desktop
