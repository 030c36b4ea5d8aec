// Whether the install directory already holds a release's components: what the update check
// compares with the release, and what an updater that waited for another one asks again.
#pragma once

#include <string>
#include <vector>

#include "desktop/release/release.h"

namespace desktop {

// True when at least one component is not yet in place under installDir; false for an
// empty list. Never fails: whatever cannot be read counts as not in place.
bool NeedsComponentApply(const std::string& installDir, const std::vector<Component>& components);

}  // namespace desktop
