// korvex-release: release data from component archives, and a local stand-in of the cloud API.
#pragma once

#include <string>
#include <vector>

namespace release_tool {

// Each returns the process exit status: 0 done, 1 failed, 2 bad usage.
int RunMake(const std::vector<std::string>& args);
int RunServe(const std::vector<std::string>& args);

// The placeholder that serve replaces with its own address in the release data it answers with.
inline constexpr const char* kBasePlaceholder = "${BASE}";

}  // namespace release_tool
