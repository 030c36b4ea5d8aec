/*
 * ResolveRoot tries its sources in order and stops at the first that answers; an error from the
 * default root or the pointer file ends the search.
 */
#include "workspace/root.h"

#include "base/path.h"
#include "base/unicode.h"
#include "platform/env.h"
#include "workspace/paths.h"
#include "workspace/pointer_internal.h"

namespace workspace {

std::function<er::Result<std::string>()> defaultRootFn = defaultRoot;

std::string EnvOverridePath() {
  const auto v = platform::GetEnv("KORVEX_WORKSPACE");
  if (!v) return {};
  return std::string(base::TrimSpace(*v));
}

er::Result<std::string> defaultRoot() {
  std::string base = platform::GetEnv("APPDATA").value_or("");
  // An unset APPDATA and an empty one are the same case here.
  if (base.empty()) {
    auto dir = er::Lift(platform::UserConfigDir());
    if (!dir) return std::unexpected(er::Errorf("workspace: no config dir: %w", dir.error()));
    base = *dir;
  }
  return absolute(base::path::Join(clean(base), "Korvex"));
}

er::Result<std::string> ResolveRoot() {
  // With an override set, the pointer file is not read, so a broken one cannot fail this path.
  if (const std::string env = EnvOverridePath(); !env.empty()) return absolute(env);
  auto anchor = defaultRootFn();
  if (!anchor) return std::unexpected(anchor.error());
  auto pointed = readPointer(*anchor);
  if (!pointed) return std::unexpected(pointed.error());
  // Followed once only: a pointer file inside the pointed root is not consulted.
  if (pointed->found) return pointed->root;
  return *anchor;
}

}  // namespace workspace
