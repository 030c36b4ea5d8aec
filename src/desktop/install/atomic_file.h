// Whole-file writes that never leave a half-written file under the final name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "er/er.h"

namespace desktop {

// Writes bytes to path + ".tmp", flushes them to stable storage and renames that file
// over path. On failure the temporary file is removed and path is left as it was.
// File-system errors are returned unchanged.
er::Error WriteFileAtomic(const std::string& path, std::string_view bytes, std::uint32_t mode = 0644);

}  // namespace desktop
