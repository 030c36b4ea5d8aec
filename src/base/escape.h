// Text from outside as the log shows it. Implemented in format.cpp beside Quote, whose escapes
// it shares.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"

namespace base {

// Text from outside (a server's answer, a manifest, an archive) as a log line shows it: every
// control character (C0, DEL, C1), the line and paragraph separators U+2028 and U+2029, and
// every byte that is no UTF-8 are escaped as Quote escapes them ("\n", "\x1b", "\u0085",
// "\xff"); everything else, backslashes and quotation marks included, stays as it is. So such
// a value can never begin a line of the log, and an ordinary one ("1.2.0") prints unchanged.
std::string EscapeControls(std::string_view s);

// The same rule for an error's text (one that names a server's address or a version).
template <HasText T>
std::string EscapeControls(const T& e) {
  return EscapeControls(static_cast<bool>(e) ? std::string(e.Text()) : std::string("<nil>"));
}

}  // namespace base
