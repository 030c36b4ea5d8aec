/*
 * Reads the JSON file that can redirect the workspace, turning a missing file or blank root into a
 * not-found result and passing real failures on as errors.
 */
#include "workspace/pointer_internal.h"

#include "base/json.h"
#include "base/path.h"
#include "base/unicode.h"
#include "platform/fs.h"
#include "workspace/paths.h"

namespace workspace {

std::string pointerPath(std::string_view anchor) { return base::path::Join(MetaDir(anchor), kPointerFileName); }

er::Result<PointedRoot> readPointer(std::string_view anchor) {
  auto bytes = platform::ReadFile(pointerPath(anchor));
  if (!bytes) {
    if (platform::IsNotFound(bytes.error())) return PointedRoot{};
    return std::unexpected(er::Lift(bytes.error()));
  }
  auto doc = base::json::Reader::Parse(*bytes);
  if (!doc) return std::unexpected(er::Error::Message(doc.error()));
  std::string root;
  doc->String("root", &root);
  // The outcome of the String call is taken from ok(), so this check comes before root is used.
  if (!doc->ok()) return std::unexpected(er::Error::Message(doc->error()));
  const std::string_view trimmed = base::TrimSpace(root);
  if (trimmed.empty()) return PointedRoot{};
  // A relative root is resolved against the current directory, not against anchor.
  auto abs = absolute(trimmed);
  if (!abs) return std::unexpected(abs.error());
  // A pointer back to the default root adds nothing.
  if (SamePath(*abs, clean(anchor))) return PointedRoot{};
  return PointedRoot{std::move(*abs), true};
}

}  // namespace workspace
