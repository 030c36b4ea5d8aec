// The pointer file workspace.json in the default root's meta directory: where the user
// moved the workspace to. This program only reads it.
#pragma once

#include <string>
#include <string_view>

#include "er/er.h"

namespace workspace {

inline constexpr std::string_view kPointerFileName = "workspace.json";

// MetaDir(anchor) joined with "workspace.json".
std::string pointerPath(std::string_view anchor);

struct PointedRoot {
  std::string root;  // absolute and cleaned; empty when not found
  bool found = false;
};

// The root named by the pointer file of anchor (the default root). Not found, without
// an error, when the file is missing, its "root" is blank or names anchor itself. A file
// that cannot be read or decoded, or a root that cannot be made absolute, is an error.
er::Result<PointedRoot> readPointer(std::string_view anchor);

}  // namespace workspace
