// A test seam of the POSIX file-system backend: every operation that changes the disk, reported
// in order, so a power-loss harness can rebuild what a power cut may leave.
//
// The shipped programs link no-ops (fs_record.cpp, alone in its object file). A test program links
// its own definitions (tests/support/fs_recorder.cpp), which write each operation to a record and
// can plant the ordering faults the harness must catch. The Win32 backend does not call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

enum class FsOp {
  Create,     // a file created or truncated (File::Open for writing)
  Write,      // data appended to a file opened for writing
  Flush,      // a file's data made durable (File::Flush)
  SyncFs,     // everything on the file system made durable (SyncFileSystem)
  SyncDir,    // a directory's entries made durable (SyncDir)
  Rename,     // RenameReplace
  Remove,     // Remove (a file or an empty directory)
  RemoveAll,  // RemoveAll
  Mkdir,      // one directory created (Mkdir, and each level of MkdirAll)
};

// Called before op; false skips it, and the operation reports success without touching the disk.
bool fsWillRun(FsOp op, const std::string& path, const std::string& to);
// Called after op succeeded. to is a rename's target, data what a write wrote, mode a new
// file's or directory's permission bits.
void fsRecord(FsOp op, const std::string& path, const std::string& to, std::string_view data, std::uint32_t mode);

}  // namespace platform
