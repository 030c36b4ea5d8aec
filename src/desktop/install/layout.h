// The install directory as the programs name it: where the updater is, what version an
// application pointer names, and the build-time shell version. The rest of the layout is the
// module's own (layout_internal.h).
#pragma once

#include <string>
#include <string_view>

namespace desktop {

// The build-time shell version without surrounding white space.
std::string CurrentShellVersion();
// <install>\update.exe.
std::string UpdaterPath(const std::string& installDir);
// The version of an application pointer app/<id>/<version> (slashes or backslashes);
// empty for anything else.
std::string VersionFromAppPointer(std::string_view pointer);

}  // namespace desktop
