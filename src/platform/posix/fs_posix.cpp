/*
 * Wraps POSIX file calls so that failures come back as a SysError carrying the operation name, the
 * errno value and the path, instead of being thrown. Several changing operations first consult
 * heldFault or fsWillRun, then make the system call, and report to fsRecord only once it has
 * succeeded. Recursive removal works through directory descriptors, while absolute paths are built
 * lexically from the working directory. File owns one descriptor, with a negative handle_ meaning
 * closed; its operations check that before touching the kernel, and moving a File transfers the
 * ownership.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_record_internal.h"
#include "platform/held_fault_internal.h"
#include "platform/posix/errno_error.h"
#include "platform/unique_resource_internal.h"

namespace platform {

static_assert(!kWindowsPaths, "the POSIX backend is built with POSIX path rules");
const char kPathSeparator = '/';
const bool kCanSyncFileSystem = true;

namespace {

using posix::ErrnoError;

// Largest single read or write; Linux transfers at most about 2 GiB per call anyway.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

// Shared by Stat and Lstat, so is_symlink can only become true through Lstat, because stat has
// already followed the link.
FileInfo infoFrom(const struct stat& st) {
  FileInfo fi;
  fi.exists = true;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  // Judged by the owner's write bit alone, the same bit SetReadOnly restores; it does not tell
  // whether this process may write.
  fi.read_only = (st.st_mode & S_IWUSR) == 0;
  fi.size = static_cast<std::uint64_t>(st.st_size);
  // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky:
  // 0100644 becomes 0644.
  fi.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return fi;
}

struct DirCloser {
  // unique_ptr skips its deleter for null, so a failed opendir or fdopendir never reaches
  // closedir.
  void operator()(DIR* d) const { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

struct FdTraits {
  using Handle = int;
  static constexpr Handle kNone = -1;
  // Descriptor 0 is a valid one, so the test is for negative values, not for zero.
  static bool Valid(Handle fd) { return fd >= 0; }
  static void Close(Handle fd) { ::close(fd); }
};
using UniqueFd = detail::UniqueResource<FdTraits>;

// Lexical clean by the POSIX rules: repeated slashes collapse, "." vanishes, ".."
// removes the element before it (and is dropped at the root).
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    // Steps over the slash. For the last element j equals the size, so i ends up past it and the
    // loop stops.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." can cancel only a real name. "a/../../b" pops "a", then keeps the second ".." and
      // gives "../b", while "/../a" gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  // Everything may have cancelled out, as in "a/..", and an empty result would not name a
  // directory.
  if (parts.empty()) return rooted ? std::string("/") : std::string(".");
  std::string out;
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Starts with 256 bytes and doubles the buffer while getcwd answers ERANGE; any other error ends
// the loop.
Result<std::string> currentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // Cuts the buffer at the terminator getcwd wrote; otherwise the string would carry trailing
      // null bytes into the joined path.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::unexpected(ErrnoError("getwd", errno));
    buf.resize(buf.size() * 2);
  }
}

// Later errors are often consequences of the first one, such as a parent that is not empty because
// a child could not be removed.
void keepFirst(std::optional<SysError>& first, SysError e) {
  if (!first) first = std::move(e);
}

// Removes the entry name of the directory dirfd (AT_FDCWD for a plain path) and
// everything below it. Links are removed, never followed. Errors are collected,
// not fatal: as much as possible is removed and the first failure is reported.
void removeTree(int dirfd, const char* name, const std::string& shown, std::optional<SysError>& first) {
  // Trying the plain unlink first handles files and links without a stat, and it removes a link
  // itself whatever it points to.
  if (::unlinkat(dirfd, name, 0) == 0) return;
  int err = errno;
  // An entry that is already gone counts as removed, here and in the later steps, so a concurrent
  // removal is no failure.
  if (err == ENOENT) return;
  if (err != EISDIR && err != EPERM) {
    keepFirst(first, ErrnoError("remove", err, shown));
    return;
  }
  // A directory (EPERM is what POSIX allows instead of EISDIR). Its entries can only
  // be listed and removed with read, write and search permission on it, so a
  // read-only directory is opened up first.
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) keepFirst(first, ErrnoError("remove", errno, shown));
    return;
  }
  // EPERM on something other than a directory was a genuine refusal, so the error saved from
  // unlinkat is reported.
  if (!S_ISDIR(st.st_mode)) {
    keepFirst(first, ErrnoError("remove", err, shown));
    return;
  }
  // Only missing owner bits are added: 0555 becomes 0755, and a directory that already has all
  // three is left alone.
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmodat(dirfd, name, (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
    keepFirst(first, ErrnoError("chmod", errno, shown));
    return;
  }
  // O_NOFOLLOW makes the open fail if the name has become a link since the check, so the walk does
  // not leave the tree.
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) keepFirst(first, ErrnoError("open", errno, shown));
    return;
  }
  UniqueDir dir(::fdopendir(fd.get()));
  if (!dir) {
    keepFirst(first, ErrnoError("readdir", errno, shown));
    return;
  }
  // fdopendir took over the descriptor, so fd must let go or it would be closed twice. On the
  // failure path above, fd still owns it and closes it.
  fd.release();
  // Names first, removal after: removing entries while reading the directory
  // stream may make readdir skip some.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) keepFirst(first, ErrnoError("readdir", errno, shown));
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  // Children are resolved against the open directory, and the longer path in shown serves error
  // messages only. Each nesting level keeps one descriptor open during the recursion.
  for (const auto& n : names) removeTree(::dirfd(dir.get()), n.c_str(), shown + "/" + n, first);
  dir.reset();
  // If a child survived, this fails as well, but keepFirst retains the child's more useful error.
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    keepFirst(first, ErrnoError("remove", errno, shown));
  }
}

}  // namespace

// Follows links, so a dangling link gives ENOENT here while Lstat still describes the link itself.
Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat", errno, path));
  return infoFrom(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("lstat", errno, path));
  return infoFrom(st);
}

Status Mkdir(const std::string& path, std::uint32_t mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(ErrnoError("mkdir", errno, path));
  }
  fsRecord(FsOp::Mkdir, path, {}, {}, mode);
  return {};
}

// Creates missing parents first by recursion, all with the same mode. For "a/b/" the trailing
// slash is skipped, the cut falls after "a", and "a" is made before the full path. An existing
// directory is success and records nothing; an existing non-directory gives ENOTDIR.
Status MkdirAll(const std::string& path, std::uint32_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ErrnoError("mkdir", ENOTDIR, path));
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end > 0) {
    std::size_t cut = path.find_last_of('/', end - 1);
    if (cut != std::string::npos) {
      while (cut > 0 && path[cut - 1] == '/') --cut;
      // A cut of 0 means the parent is the root, as for "/a", which ends the recursion.
      if (cut > 0) {
        if (auto s = MkdirAll(path.substr(0, cut), mode); !s) return s;
      }
    }
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because the stat that follows may overwrite errno, and mkdir's own error is the one to
    // report.
    int err = errno;
    // Someone else may have created it meanwhile; that is just as good.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ErrnoError("mkdir", err, path));
  }
  fsRecord(FsOp::Mkdir, path, {}, {}, mode);
  return {};
}

// Replaces an existing target in one step, as rename does. When fsWillRun returns false, the
// caller gets success although nothing was renamed or recorded.
Status RenameReplace(const std::string& from, const std::string& to) {
  if (heldFault(from) || heldFault(to)) return std::unexpected(ErrnoError("rename", EBUSY, from, to));
  if (!fsWillRun(FsOp::Rename, from, to)) return {};
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(ErrnoError("rename", errno, from, to));
  fsRecord(FsOp::Rename, from, to, {}, 0);
  return {};
}

Result<std::uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("statvfs", errno, path));
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000. Both are widened first so the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// Removes a file, link or empty directory; unlike RemoveAll, a missing path is an error. For a
// non-empty directory rmdir's ENOTEMPTY is reported, while for a file that unlink was refused,
// rmdir's ENOTDIR is discarded in favour of unlink's error.
Status Remove(const std::string& path) {
  if (heldFault(path)) return std::unexpected(ErrnoError("remove", EBUSY, path));
  if (!fsWillRun(FsOp::Remove, path, {})) return {};
  int err = 0;
  if (::unlink(path.c_str()) != 0) {
    err = errno;
    if (::rmdir(path.c_str()) != 0) {
      // rmdir's error tells more, unless the path simply was not a directory.
      if (errno != ENOTDIR) err = errno;
      return std::unexpected(ErrnoError("remove", err, path));
    }
  }
  fsRecord(FsOp::Remove, path, {}, {}, 0);
  return {};
}

// An empty or missing path is success. On failure part of the tree may already be gone, and no
// RemoveAll record is made.
Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::string_view base = path;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  // Paths ending in "." or ".." are refused before anything is touched; "a/../" is trimmed to
  // "a/.." and so caught too.
  if (base == "." || base.ends_with("/.") || base == ".." || base.ends_with("/..")) {
    return std::unexpected(ErrnoError("remove", EINVAL, path));
  }
  if (heldFault(path)) return std::unexpected(ErrnoError("remove", EBUSY, path));
  if (!fsWillRun(FsOp::RemoveAll, path, {})) return {};
  std::optional<SysError> first;
  removeTree(AT_FDCWD, path.c_str(), path, first);
  if (first) return std::unexpected(std::move(*first));
  fsRecord(FsOp::RemoveAll, path, {}, {}, 0);
  return {};
}

Status SetReadOnly(const std::string& path, bool read_only) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("chmod", errno, path));
  mode_t mode = st.st_mode & 07777;
  // Not a symmetric switch: 0664 becomes 0444, and switching back gives 0644, since only the
  // owner's write bit returns.
  mode = read_only ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(ErrnoError("chmod", errno, path));
  return {};
}

Status Chmod(const std::string& path, std::uint32_t mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return std::unexpected(ErrnoError("chmod", errno, path));
  }
  return {};
}

// Links are listed as links, not as their targets. A read error part way discards the entries
// gathered so far rather than returning a short list.
Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(ErrnoError("readdir", errno, path));
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return std::unexpected(ErrnoError("readdir", errno, path));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out of the entry.
      struct stat st {};
      // If this lookup fails, the entry is still listed, with all three type flags false.
      if (::fstatat(::dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    e.is_dir = type == DT_DIR;
    e.is_regular = type == DT_REG;
    e.is_symlink = type == DT_LNK;
    out.push_back(std::move(e));
  }
  // readdir promises no order, so sorting by byte values makes the result repeatable; "B" comes
  // before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> SelfExePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(ErrnoError("readlink", errno, "/proc/self/exe"));
    // readlink neither terminates the text nor reports truncation, so a completely filled buffer
    // may be cut off and is retried at double size.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ResolveSymlinks(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(ErrnoError("resolve", errno, path));
  return std::string(resolved.get());
}

// Works on the text alone: the path need not exist and links are not resolved. With "/srv/app" as
// working directory, "../x" gives "/srv/x" and an empty path gives "/srv/app".
Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  auto cwd = currentDir();
  if (!cwd) return std::unexpected(cwd.error());
  return cleanPath(*cwd + "/" + path);
}

// ---- File ----

File::File(File&& o) noexcept : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the new one is taken over, otherwise it would
    // leak.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(o.handle_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

// A close error is lost here; callers that need to know about it must call Close first.
File::~File() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Append and CreateTruncate create a missing file, CreateNew fails if the name exists, and Read
// never creates. perm matters only for a newly created file and is reduced by the umask.
Result<File> File::Open(const std::string& path, Mode mode, std::uint32_t perm) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::CreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::Append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case Mode::CreateNew:
      flags |= O_WRONLY | O_CREAT | O_EXCL;
      break;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(ErrnoError("open", errno, path));
  if (mode != Mode::Read) fsRecord(FsOp::Create, path, mode == Mode::CreateTruncate ? "truncate" : "", {}, perm);
  File f;
  f.handle_ = fd;
  f.path_ = path;
  return f;
}

// Returns a File holding an exclusive advisory lock, which lasts until the descriptor is closed.
// It tries without blocking first, so beforeWait runs only when someone else holds the lock, and
// then waits without a time limit. Existing contents are kept.
Result<File> File::OpenLocked(const std::string& path, const std::function<void()>& beforeWait) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(ErrnoError("open", errno, path));
  // The File takes the descriptor before locking, so every later return with an error closes it.
  File f;
  f.handle_ = fd;
  f.path_ = path;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return f;
  if (errno != EWOULDBLOCK) return std::unexpected(ErrnoError("lock", errno, path));
  if (beforeWait) beforeWait();
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(ErrnoError("lock", errno, path));
  return f;
}

bool File::IsOpen() const { return handle_ >= 0; }

// Loops until all data is written, since one write may take only part of it. After an error a
// prefix may already be in the file; each accepted piece was recorded as it went.
Status File::Write(std::string_view data) {
  if (handle_ < 0) return std::unexpected(ErrnoError("write", EBADF, path_));
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), std::min(data.size(), kMaxIo));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", errno, path_));
    }
    // No progress without an error would otherwise repeat this loop forever.
    if (n == 0) return std::unexpected(ErrnoError("write", EIO, path_));
    fsRecord(FsOp::Write, path_, {}, data.substr(0, static_cast<std::size_t>(n)), 0);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One read, so the result may be shorter than size; 0 means end of file when size is not zero.
// Only an interrupted call is repeated.
Result<std::size_t> File::Read(char* buf, std::size_t size) {
  if (handle_ < 0) return std::unexpected(ErrnoError("read", EBADF, path_));
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, std::min(size, kMaxIo));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(ErrnoError("read", errno, path_));
  }
}

Result<std::size_t> File::ReadAt(char* buf, std::size_t size, std::uint64_t offset) {
  if (handle_ < 0) return std::unexpected(ErrnoError("read", EBADF, path_));
  // A larger offset would not fit off_t, and the cast below could make it negative.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(ErrnoError("read", EINVAL, path_));
  }
  for (;;) {
    // pread leaves the file position alone, so ReadAt does not disturb a sequence of Read calls.
    ssize_t n = ::pread(static_cast<int>(handle_), buf, std::min(size, kMaxIo), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(ErrnoError("read", errno, path_));
  }
}

Result<std::uint64_t> File::Size() const {
  if (handle_ < 0) return std::unexpected(ErrnoError("stat", EBADF, path_));
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(ErrnoError("stat", errno, path_));
  return static_cast<std::uint64_t>(st.st_size);
}

Status SyncFileSystem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("sync", errno, path));
  // Since Linux 5.8 syncfs also reports write-back errors of the file system.
  const int rc = ::syncfs(fd);
  // close may change errno, so the sync result is saved before the descriptor goes; SyncDir does
  // the same.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(ErrnoError("sync", err, path));
  fsRecord(FsOp::SyncFs, path, {}, {}, 0);
  return {};
}

// Makes changes to the directory's entries durable, such as a rename into it, which flushing the
// file alone does not ensure.
Status SyncDir(const std::string& dir) {
  if (!fsWillRun(FsOp::SyncDir, dir, {})) return {};
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("sync", errno, dir));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(ErrnoError("sync", err, dir));
  fsRecord(FsOp::SyncDir, dir, {}, {}, 0);
  return {};
}

// A closed File fails with EBADF even when fsWillRun would skip the fsync; a skipped flush returns
// success unrecorded.
Status File::Flush() {
  if (handle_ < 0) return std::unexpected(ErrnoError("sync", EBADF, path_));
  if (!fsWillRun(FsOp::Flush, path_, {})) return {};
  if (::fsync(static_cast<int>(handle_)) != 0) return std::unexpected(ErrnoError("sync", errno, path_));
  fsRecord(FsOp::Flush, path_, {}, {}, 0);
  return {};
}

// Calling it again gives EBADF, because handle_ is cleared before the result is known. The
// destructor then has nothing left to close.
Status File::Close() {
  if (handle_ < 0) return std::unexpected(ErrnoError("close", EBADF, path_));
  // The descriptor is gone after close() whatever it returns; never retry it.
  int rc = ::close(static_cast<int>(std::exchange(handle_, -1)));
  if (rc != 0 && errno != EINTR) return std::unexpected(ErrnoError("close", errno, path_));
  return {};
}

}  // namespace platform
