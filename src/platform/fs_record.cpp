// Alone in its object file, so that a test program can link its own recorder in its place.
#include "platform/fs_record_internal.h"

namespace platform {
bool fsWillRun(FsOp, const std::string&, const std::string&) { return true; }
void fsRecord(FsOp, const std::string&, const std::string&, std::string_view, std::uint32_t) {}
}  // namespace platform
