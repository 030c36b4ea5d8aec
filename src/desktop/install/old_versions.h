// Removing the application and shell versions that nothing points to any more: every update
// would otherwise leave a whole copy of the application behind for good.
#pragma once

#include <string>

#include "base/context.h"

namespace desktop {

// Removes, under app\ and shell\, each version directory that no pointer of state.json (current
// or previous, of its kind) names, and the leftovers of earlier removals (<version>.trash). A
// directory is first renamed to <version>.trash beside itself, so that one removed halfway never
// passes for a version that can be started. One in which another program holds a file is kept
// for a later run, without waiting. A kind without a current pointer, runtimes and staging
// directories are left alone. Each removal and each directory kept is logged; nothing here
// fails the update.
void RemoveOldVersions(const base::ContextPtr& ctx, const std::string& installDir);

}  // namespace desktop
