// Paths of the workspace: cleaning, making absolute, the meta directory, comparison.
#pragma once

#include <string>
#include <string_view>

#include "er/er.h"

namespace workspace {

// The meta directory's name inside a root.
inline constexpr std::string_view kMetaDirName = ".korvex";

// Purely lexical: platform separators, no repeated separators, no "." elements, ".."
// removing the element before it, no trailing separator; "" becomes ".".
std::string clean(std::string_view path);
// path cleaned and resolved against the current directory when relative.
er::Result<std::string> absolute(std::string_view path);
// root cleaned and joined with ".korvex".
std::string MetaDir(std::string_view root);
// The cleaned paths are equal byte for byte or under Unicode simple case folding.
// Case-insensitive everywhere, since the default root lives on a case-insensitive
// volume on Windows and a pointer may spell it in another case.
bool SamePath(std::string_view a, std::string_view b);

}  // namespace workspace
