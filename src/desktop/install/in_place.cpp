#include "desktop/install/in_place.h"

#include "base/unicode.h"
#include "desktop/install/launch.h"
#include "desktop/install/launch_internal.h"
#include "desktop/install/layout.h"
#include "desktop/install/layout_internal.h"
#include "desktop/install/state.h"
#include "desktop/install/state_internal.h"
#include "desktop/release/release_internal.h"

namespace desktop {
namespace {

bool inPlace(const std::string& installDir, const Component& c) {
  const std::string kind = componentKind(c);
  if (kind == kKindPlugin) return !c.Required;  // optional plug-ins are never installed
  if (kind == kKindApp) {
    const std::optional<std::string> exe = ResolveAppExeFromDir(AppDirPath(installDir, c.Version));
    if (!exe || exe->empty()) return false;
    // Installed is not enough: the state file must point at this version.
    return sameAppPointer(ReadCurrent(installDir), AppDirRel(kAppId, c.Version));
  }
  if (kind == kKindRuntime) {
    return resolveRuntimeBinary(installDir, base::TrimSpace(c.Id), base::TrimSpace(c.Version), kRuntimeBinaryName)
        .has_value();
  }
  if (kind == kKindShell) {
    return ReadState(installDir).CurrentShell == ShellDirRel(c.Id, c.Version) && fileExists(UpdaterPath(installDir)) &&
           fileExists(LauncherPath(installDir));
  }
  return false;  // unknown kinds, and required plug-ins, can never be satisfied
}

}  // namespace

bool NeedsComponentApply(const std::string& installDir, const std::vector<Component>& components) {
  for (const Component& c : SortedComponents(components)) {
    if (!inPlace(installDir, c)) return true;
  }
  return false;
}

}  // namespace desktop
