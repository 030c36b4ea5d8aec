/*
 * Each function here passes its input through clean first, so joining and comparing work on one
 * spelling.
 */
#include "workspace/paths.h"

#include "base/path.h"
#include "base/unicode.h"
#include "platform/fs.h"

namespace workspace {

std::string clean(std::string_view path) { return base::path::Clean(path); }

er::Result<std::string> absolute(std::string_view path) {
  auto abs = er::Lift(platform::AbsolutePath(clean(path)));
  if (!abs) return std::unexpected(abs.error());
  // Cleaned again, so the result has clean's form whatever spelling AbsolutePath returns.
  return clean(*abs);
}

std::string MetaDir(std::string_view root) { return base::path::Join(clean(root), kMetaDirName); }

bool SamePath(std::string_view a, std::string_view b) {
  const std::string ca = clean(a), cb = clean(b);
  return ca == cb || base::EqualFold(ca, cb);
}

}  // namespace workspace
