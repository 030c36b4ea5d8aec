// Names compared as Windows and the JSON reader compare them: ignoring letter case.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Each character of s in its simple case folding (invalid bytes as U+FFFD): base::EqualFold(a, b)
// exactly when FoldCase(a) == FoldCase(b), so it keys a set of names compared ignoring letter case.
std::string FoldCase(std::string_view s);

}  // namespace base
