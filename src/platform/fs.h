// File-system operations on UTF-8 paths. The Win32 backend converts to UTF-16
// (and to the \\?\ form for long paths) only at the API call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "platform/error.h"

namespace platform {

// True on the Windows backend: paths use '\' (and '/') separators and volume names. One
// build setting serves both layers (base/path.h).
inline constexpr bool kWindowsPaths = base::path::kWindowsPaths;
// The preferred separator of this platform.
extern const char kPathSeparator;
// True where SyncFileSystem works (Linux syncfs); elsewhere files are flushed one by one.
extern const bool kCanSyncFileSystem;

struct FileInfo {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // only from Lstat
  bool read_only = false;   // Windows read-only attribute / no owner write bit
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // POSIX permission bits; synthesised on Windows
};

// Metadata of path, following links. Fails when the path cannot be queried.
[[nodiscard]] Result<FileInfo> Stat(const std::string& path);
// Metadata of path itself, not following a final link.
[[nodiscard]] Result<FileInfo> Lstat(const std::string& path);

// Makes everything written to the file system that holds path durable, data and directory
// entries, in one call: a single journal commit where flushing each of thousands of new files
// would cost one each. It also writes out other programs' pending data on that file system.
// Fails where kCanSyncFileSystem is false.
[[nodiscard]] Status SyncFileSystem(const std::string& path);
// Makes the entries of directory dir durable: a rename, creation or removal in it survives a
// power cut once this returns (POSIX fsync of the directory). Windows offers a normal user no
// directory flush; there it succeeds at once and RenameReplace writes through instead.
[[nodiscard]] Status SyncDir(const std::string& dir);

// The permission bits of every directory the programs create (POSIX; ignored on Windows).
inline constexpr std::uint32_t kDirPerm = 0755;

// The bytes this user may still write on the volume that holds path (an existing directory
// or file): statvfs's f_bavail on POSIX, GetDiskFreeSpaceExW's caller share on Windows.
[[nodiscard]] Result<std::uint64_t> FreeSpace(const std::string& path);

// Creates path and any missing parents; existing directories are fine.
[[nodiscard]] Status MkdirAll(const std::string& path, std::uint32_t mode = kDirPerm);
// Creates one directory; fails when it exists.
[[nodiscard]] Status Mkdir(const std::string& path, std::uint32_t mode = kDirPerm);

[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// Creates or truncates path and writes data.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view data, std::uint32_t mode = 0644);

// Renames from over to, replacing an existing file (MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH: it returns once the rename is on disk). On POSIX the rename is durable
// only after SyncDir of both parents.
[[nodiscard]] Status RenameReplace(const std::string& from, const std::string& to);
// Removes a file or an empty directory.
[[nodiscard]] Status Remove(const std::string& path);
// Removes path and everything below it, read-only files included; a missing path is success.
[[nodiscard]] Status RemoveAll(const std::string& path);
// Sets or clears the read-only state (Windows attribute; POSIX write bits).
[[nodiscard]] Status SetReadOnly(const std::string& path, bool read_only);
// Sets POSIX permission bits; on Windows only the owner write bit matters (read-only attribute).
[[nodiscard]] Status Chmod(const std::string& path, std::uint32_t mode);

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // a symbolic link or other reparse point; never followed
};
// Entries of a directory without "." and "..", sorted by name in byte order.
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const std::string& path);

// The running program's own path as the OS reports it (links not resolved).
[[nodiscard]] Result<std::string> SelfExePath();
// The path with every symbolic link resolved.
[[nodiscard]] Result<std::string> ResolveSymlinks(const std::string& path);
// An absolute form of path (lexical, relative to the working directory).
[[nodiscard]] Result<std::string> AbsolutePath(const std::string& path);

// An open file. Closed by the destructor on every path.
class File {
 public:
  enum class Mode {
    Read,            // existing file, read only
    CreateTruncate,  // create or truncate, write only
    Append,          // create if missing, every write appends
    CreateNew,       // fail when the file exists, write only
  };

  File() = default;
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] static Result<File> Open(const std::string& path, Mode mode, std::uint32_t perm = 0644);
  // Opens path (created when missing, never truncated) and holds an exclusive lock on it until
  // the file is closed or the process ends; waits while another process holds it. beforeWait
  // (may be empty) is called once, just before a wait begins, and not at all without one.
  // The handle is not inherited by started programs.
  [[nodiscard]] static Result<File> OpenLocked(const std::string& path, const std::function<void()>& beforeWait = {});

  bool IsOpen() const;
  // Writes all of data with as few system writes as the OS allows (one for log lines).
  [[nodiscard]] Status Write(std::string_view data);
  // Reads up to size bytes; 0 at end of file.
  [[nodiscard]] Result<std::size_t> Read(char* buf, std::size_t size);
  // Reads up to size bytes at offset, without moving the file position.
  [[nodiscard]] Result<std::size_t> ReadAt(char* buf, std::size_t size, std::uint64_t offset);
  [[nodiscard]] Result<std::uint64_t> Size() const;
  // Flushes to stable storage.
  [[nodiscard]] Status Flush();
  [[nodiscard]] Status Close();
  const std::string& path() const { return path_; }

 private:
  std::intptr_t handle_ = -1;  // fd on POSIX, HANDLE on Windows
  std::string path_;
};

}  // namespace platform
