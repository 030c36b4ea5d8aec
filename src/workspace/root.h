// The workspace root: a per-user directory of the product. Chosen, in order, by the
// environment variable KORVEX_WORKSPACE, by the pointer file in the default root, or
// as the default root itself (<application data>\Korvex). Resolution only reads: it
// creates nothing and does not check that the directories exist.
#pragma once

#include <functional>
#include <string>

#include "er/er.h"

namespace workspace {

// The root: the override when set, else the pointer file's root, else the default
// root; absolute and cleaned. Errors (a pointer file that cannot be read or decoded,
// no configuration directory, a path that cannot be made absolute) are returned, not
// logged.
er::Result<std::string> ResolveRoot();
// KORVEX_WORKSPACE without surrounding white space; empty when unset.
std::string EnvOverridePath();
// APPDATA (or the per-user configuration directory when that is empty) joined with
// "Korvex", absolute. "workspace: no config dir: ..." when neither is known.
er::Result<std::string> defaultRoot();
// What ResolveRoot calls for the default root; defaultRoot unless replaced (tests put
// the default location into a temporary directory).
extern std::function<er::Result<std::string>()> defaultRootFn;

}  // namespace workspace
