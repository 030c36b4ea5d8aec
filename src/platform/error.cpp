/*
 * Builds an error's one-line text, skipping an empty op or path.
 */
#include "platform/error.h"

namespace platform {

std::string SysError::Text() const {
  std::string out = op;
  if (!path.empty()) {
    if (!out.empty()) out += ' ';
    out += path;
  }
  if (!path2.empty()) {
    out += ' ';
    out += path2;
  }
  // Without op and paths, message stands alone.
  if (!out.empty()) out += ": ";
  out += message;
  return out;
}

}  // namespace platform
