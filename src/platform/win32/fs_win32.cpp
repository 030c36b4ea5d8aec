/*
 * Implements the file operations on Win32: status, directories, renames, removal, path resolution,
 * and a File that owns one handle. UTF-8 paths are first made wide, mostly by NativePath for
 * single calls and by fullWidePath where a listing or a tree needs an absolute base; a path that
 * cannot be converted fails before the disk is touched. Lstat, ListDir and removeTree share one
 * rule, isLink, for what counts as a link. The system's last error is overwritten by later calls,
 * so it is saved before cleanup or a second query.
 */
#include <windows.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "platform/fs.h"
#include "platform/held_fault_internal.h"
#include "platform/win32/handle.h"
#include "platform/win32/long_path.h"
#include "platform/win32/wide.h"
#include "platform/win32/win_error.h"

namespace platform {

static_assert(kWindowsPaths, "the Windows backend is built with Windows path rules");
const char kPathSeparator = '\\';
// Agrees with SyncFileSystem below, which fails with ERROR_NOT_SUPPORTED on this platform.
const bool kCanSyncFileSystem = false;

namespace {

using win32::ExtendedPath;
using win32::FindHandle;
using win32::FullPath;
using win32::LastError;
using win32::NativePath;
using win32::UniqueHandle;
using win32::WidePath;
using win32::WideToUtf8;
using win32::WinError;

// Lets others read, write, rename or delete a file while a handle from here is open on it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Largest single ReadFile/WriteFile; a DWORD count could take more, but nothing gains.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

// Only name surrogates (symbolic links, junctions) are links; other reparse points
// (cloud placeholders, deduplicated files) are ordinary files and directories to us.
bool isLink(DWORD attrs, DWORD tag) {
  // The attribute is tested first because find data holds a meaningful tag only when that bit is
  // set.
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

// The reparse tag of a path whose attributes carry FILE_ATTRIBUTE_REPARSE_POINT.
DWORD reparseTag(const std::wstring& native) {
  WIN32_FIND_DATAW fd;
  FindHandle find(FindFirstFileExW(native.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
  // A failed lookup gives tag 0, which is not a name surrogate, so the entry then counts as an
  // ordinary file or directory.
  return find ? fd.dwReserved0 : 0;
}

// Being a link outranks the other kinds. A junction carries the directory attribute, yet with link
// set it gets is_dir and is_regular false and size 0. Stat passes false because it describes the
// target.
FileInfo infoFrom(DWORD attrs, std::uint64_t size, bool link) {
  FileInfo fi;
  fi.exists = true;
  fi.is_symlink = link;
  fi.is_dir = !link && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  fi.is_regular = !link && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  fi.read_only = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  fi.size = fi.is_regular ? size : 0;
  // Windows has no permission bits; these are what the attributes allow everyone.
  if (link || fi.is_dir) {
    fi.mode = fi.read_only ? 0555 : 0777;
  } else {
    fi.mode = fi.read_only ? 0444 : 0666;
  }
  return fi;
}

// The high half is widened before the shift, which would otherwise overflow 32 bits: high 1 and
// low 5 give 4294967301.
std::uint64_t joinSize(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

// A root already ends in a separator, so "C:\" and "a" give "C:\a", while "C:\x" and "a" give
// "C:\x\a".
std::wstring joinName(const std::wstring& dir, const std::wstring& name) {
  if (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) return dir + name;
  return dir + L"\\" + name;
}

// The length of the root of a full path: "C:\" (3), "\\server\share", "\\?\C:\" (7),
// "\\?\UNC\server\share", "\\?\Volume{...}\".
std::size_t rootLength(const std::wstring& p) {
  std::size_t start = 0;
  bool unc = false;
  // The longest prefix is tested first: a "\\?\UNC\" path also matches "\\?\", and both match the
  // plain "\\" of a network path.
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    start = 8;
    unc = true;
  } else if (p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\\\.\\", 0) == 0) {
    start = 4;
  } else if (p.rfind(L"\\\\", 0) == 0) {
    start = 2;
    unc = true;
  }
  if (unc) {
    // The root covers server and share but not the separator after them: in "\\srv\share\dir" the
    // search starts at 2, finds separators at 5 and 11, and returns 11.
    const std::size_t server = p.find(L'\\', start);
    if (server == std::wstring::npos) return p.size();
    const std::size_t share = p.find(L'\\', server + 1);
    return share == std::wstring::npos ? p.size() : share;
  }
  if (p.size() >= start + 2 && p[start + 1] == L':') {
    // "C:\dir" gives 3 and "\\?\C:\dir" gives 7. Without a separator after the colon, as in
    // "C:dir", the root is just the drive, 2.
    return p.size() > start + 2 && p[start + 2] == L'\\' ? start + 3 : start + 2;
  }
  if (start == 4) {
    const std::size_t volume = p.find(L'\\', start);
    return volume == std::wstring::npos ? p.size() : volume + 1;
  }
  // No known root, as in a relative path.
  return 0;
}

// The absolute, cleaned form of a UTF-8 path, without trailing separators (a root keeps its own).
Result<std::wstring> fullWidePath(const std::string& path, const char* op) {
  // An empty path stands for the current directory. RemoveAll returns before it gets here with
  // one, so an empty string cannot delete the working directory.
  auto w = WidePath(path.empty() ? std::string(".") : path, op);
  if (!w) return w;
  std::wstring full;
  if (!FullPath(*w, full)) return std::unexpected(LastError(op, path));
  while (full.size() > rootLength(full) && full.back() == L'\\') full.pop_back();
  return full;
}

// Attributes Win32 lets us set; FILE_ATTRIBUTE_NORMAL stands for "none of them".
DWORD settable(DWORD attrs) {
  // Queried attributes also carry bits such as directory or reparse point, which describe the
  // entry and cannot be set this way.
  attrs &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  // Zero must not be passed on: in FILE_BASIC_INFO it means "leave the attributes alone", so
  // clearing a lone read-only bit would have no effect.
  return attrs == 0 ? FILE_ATTRIBUTE_NORMAL : attrs;
}

// Clears the read-only attribute of the entry itself; for a link, the link and not its
// target (SetFileAttributesW would follow it).
bool clearReadOnly(const std::wstring& native, DWORD attrs) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory; the second flag opens a
  // link itself.
  UniqueHandle h(CreateFileW(native.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  FILE_BASIC_INFO info{};  // zero times are left as they are
  info.FileAttributes = settable(attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  return SetFileInformationByHandle(h.get(), FileBasicInfo, &info, sizeof info) != 0;
}

// Deletes one entry: a directory (or directory link) with RemoveDirectoryW, anything
// else with DeleteFileW. Neither follows a link.
bool deleteEntry(const std::wstring& native, DWORD attrs) {
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(native.c_str()) != 0 : DeleteFileW(native.c_str()) != 0;
}

// Windows tells a missing last element (file not found) from a missing directory on the way to it
// (path not found); for removal both mean there is nothing left to do.
bool notFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Later failures are often consequences of the first: a child that stays behind makes its parent
// fail as not empty. Keeping the first reports the cause.
void keepFirst(std::optional<SysError>& first, SysError e) {
  if (!first) first = std::move(e);
}

// What the directory listing already told about an entry, kept so that removeTree need not query
// it again. The tag counts only when attrs has the reparse bit.
struct Child {
  std::wstring name;
  DWORD attrs;
  DWORD tag;
};

// Removes full and everything below it; see RemoveAll. Errors are collected, not
// fatal: as much as possible is removed and the first failure is reported.
void removeTree(const std::wstring& full, DWORD attrs, DWORD tag, const std::string& shown,
                std::optional<SysError>& first) {
  const std::wstring native = ExtendedPath(full);
  // A read-only file cannot be deleted, nor a read-only directory removed.
  if (attrs & FILE_ATTRIBUTE_READONLY) clearReadOnly(native, attrs);
  // A link to a directory is not entered, so the contents of its target survive; deleteEntry below
  // removes the link itself.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !isLink(attrs, tag)) {
    // Names are gathered before the first deletion so that the search does not run over a
    // directory that is changing. The search handle lives in this block and is closed before
    // deleteEntry, since an open one would keep the directory from going away.
    std::vector<Child> children;
    const std::wstring pattern = ExtendedPath(joinName(full, L"*"));
    WIN32_FIND_DATAW fd;
    FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH));
    if (!find) {
      const DWORD e = GetLastError();
      // Vanished since it was listed, which is the wanted result.
      if (notFound(e)) return;
      keepFirst(first, WinError("readdir", e, shown));
      return;
    }
    do {
      std::wstring_view name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      children.push_back({std::wstring(name), fd.dwFileAttributes, fd.dwReserved0});
    } while (FindNextFileW(find.get(), &fd));
    // FindNextFileW returns false both at the end and on failure; the last error tells them apart.
    // After a failure the children found so far are still removed.
    if (const DWORD e = GetLastError(); e != ERROR_NO_MORE_FILES) keepFirst(first, WinError("readdir", e, shown));
    for (const auto& c : children) {
      // The error path grows from the caller's own spelling, so a message names the entry that
      // failed and not its extended form.
      removeTree(joinName(full, c.name), c.attrs, c.tag, shown + "\\" + WideToUtf8(c.name), first);
    }
  }
  // When a child could not be removed this fails too, but keepFirst holds on to the child's error.
  if (!deleteEntry(native, attrs)) {
    const DWORD e = GetLastError();
    if (!notFound(e)) keepFirst(first, WinError("remove", e, shown));
  }
}

// Tells whether the last element is "." or "..", ignoring trailing separators: "a\..\" is cut to
// "a\.." and matches, "a.." does not. The colon counts as a separator so that "C:." is caught too.
bool endsWithDotElement(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  const std::size_t cut = p.find_last_of("\\/:");
  const std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
  return last == "." || last == "..";
}

Status setReadOnlyAttribute(const std::string& path, bool read_only) {
  auto native = NativePath(path, "chmod");
  if (!native) return std::unexpected(native.error());
  const DWORD attrs = GetFileAttributesW(native->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(LastError("chmod", path));
  const DWORD want = read_only ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  // Nothing to change means success without a write, even where writing attributes would be
  // refused.
  if (want == attrs) return {};
  if (!SetFileAttributesW(native->c_str(), settable(want))) return std::unexpected(LastError("chmod", path));
  return {};
}

// Expects the form fullWidePath returns: absolute and without trailing separators. It works from
// the leaf up and creates on the way back. For "C:\a\b" the last separator is at 4, past the root
// length 3, so "C:\a" is handled first; there the separator is at 2 and the recursion ends.
Status mkdirAll(const std::wstring& full) {
  const std::wstring native = ExtendedPath(full);
  const DWORD attrs = GetFileAttributesW(native.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    // Something that is not a directory holds the name.
    return std::unexpected(WinError("mkdir", ERROR_ALREADY_EXISTS, WideToUtf8(full)));
  }
  // The parent, unless that is the root ("C:\", "\\server\share"), which exists or cannot be made.
  const std::size_t cut = full.find_last_of(L'\\');
  if (cut != std::wstring::npos && cut > rootLength(full)) {
    if (auto s = mkdirAll(full.substr(0, cut)); !s) return s;
  }
  if (!CreateDirectoryW(native.c_str(), nullptr)) {
    // Saved now because the attribute query below may overwrite it.
    const DWORD e = GetLastError();
    // Someone else may have created it meanwhile; that is just as good.
    const DWORD now = GetFileAttributesW(native.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return std::unexpected(WinError("mkdir", e, WideToUtf8(full)));
  }
  return {};
}

// File stores its handle as an integer, with -1, the value of INVALID_HANDLE_VALUE, for a closed
// one.
HANDLE toHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// Describes what the path finally refers to, so is_symlink is false in the result. Entries without
// a reparse point are answered from one attribute query, without opening them.
Result<FileInfo> Stat(const std::string& path) {
  auto native = NativePath(path, "stat");
  if (!native) return std::unexpected(native.error());
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(native->c_str(), GetFileExInfoStandard, &d)) {
    return std::unexpected(LastError("stat", path));
  }
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return infoFrom(d.dwFileAttributes, joinSize(d.nFileSizeHigh, d.nFileSizeLow), false);
  }
  // A reparse point: opening it reaches whatever it finally refers to.
  UniqueHandle h(CreateFileW(native->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // A link whose target is missing ends here with an error, although Lstat can still describe the
  // link.
  if (!h) return std::unexpected(LastError("stat", path));
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h.get(), &bi)) return std::unexpected(LastError("stat", path));
  return infoFrom(bi.dwFileAttributes, joinSize(bi.nFileSizeHigh, bi.nFileSizeLow), false);
}

// Describes the entry itself, not the target of a link. The extra search for the tag is made only
// for reparse points, and one that is not a name surrogate is reported as an ordinary file or
// directory.
Result<FileInfo> Lstat(const std::string& path) {
  auto native = NativePath(path, "lstat");
  if (!native) return std::unexpected(native.error());
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(native->c_str(), GetFileExInfoStandard, &d)) {
    return std::unexpected(LastError("lstat", path));
  }
  const bool link =
      (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLink(d.dwFileAttributes, reparseTag(*native));
  return infoFrom(d.dwFileAttributes, joinSize(d.nFileSizeHigh, d.nFileSizeLow), link);
}

// Creates one level: an existing directory or a missing parent is an error, unlike in MkdirAll.
// The mode has no counterpart here and is ignored.
Status Mkdir(const std::string& path, std::uint32_t /*mode*/) {
  auto native = NativePath(path, "mkdir");
  if (!native) return std::unexpected(native.error());
  if (!CreateDirectoryW(native->c_str(), nullptr)) return std::unexpected(LastError("mkdir", path));
  return {};
}

Status MkdirAll(const std::string& path, std::uint32_t /*mode*/) {
  auto full = fullWidePath(path, "mkdir");
  if (!full) return std::unexpected(full.error());
  return mkdirAll(*full);
}

Status RenameReplace(const std::string& from, const std::string& to) {
  auto nativeFrom = NativePath(from, "rename");
  if (!nativeFrom) return std::unexpected(nativeFrom.error());
  auto nativeTo = NativePath(to, "rename");
  if (!nativeTo) return std::unexpected(nativeTo.error());
  // Reported with the code a file in use gives, so IsHeldByOther recognises it; neither path is
  // changed.
  if (heldFault(from) || heldFault(to)) return std::unexpected(WinError("rename", ERROR_SHARING_VIOLATION, from, to));
  // An existing file at the target is replaced. Write-through makes the call wait until the move
  // is on disk, which SyncDir relies on. Copying is not allowed, so a move of a file to another
  // volume fails instead of turning into a copy that is not atomic.
  if (!MoveFileExW(nativeFrom->c_str(), nativeTo->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(LastError("rename", from, to));
  }
  return {};
}

Result<std::uint64_t> FreeSpace(const std::string& path) {
  auto native = NativePath(path, "free space");
  if (!native) return std::unexpected(native.error());
  // The first figure is what the calling user may use, which a disk quota can make smaller than
  // the free space of the volume.
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(native->c_str(), &available, nullptr, nullptr)) {
    return std::unexpected(LastError("free space", path));
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

// Removes a single entry. A missing path is an error and a directory has to be empty; RemoveAll is
// the lenient counterpart.
Status Remove(const std::string& path) {
  auto native = NativePath(path, "remove");
  if (!native) return std::unexpected(native.error());
  if (heldFault(path)) return std::unexpected(WinError("remove", ERROR_SHARING_VIOLATION, path));
  const DWORD attrs = GetFileAttributesW(native->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(LastError("remove", path));
  if (deleteEntry(*native, attrs)) return {};
  DWORD e = GetLastError();
  // Like unlink on POSIX, a read-only file is no obstacle; the attribute comes back
  // when the removal still fails.
  if (e == ERROR_ACCESS_DENIED && (attrs & FILE_ATTRIBUTE_READONLY) && clearReadOnly(*native, attrs)) {
    if (deleteEntry(*native, attrs)) return {};
    // The second attempt's error replaces the first: the read-only bit is out of the way now, so
    // this one names the real obstacle. It is saved before the attributes are restored.
    e = GetLastError();
    SetFileAttributesW(native->c_str(), settable(attrs));
  }
  return std::unexpected(WinError("remove", e, path));
}

// Succeeds when there is nothing to remove, so it can be repeated. After a failure part of the
// tree may be gone.
Status RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  // Has to come before fullWidePath, which resolves dot elements: "C:\a\.." would become "C:\" and
  // the parent would be deleted.
  if (endsWithDotElement(path)) return std::unexpected(WinError("remove", ERROR_INVALID_PARAMETER, path));
  if (heldFault(path)) return std::unexpected(WinError("remove", ERROR_SHARING_VIOLATION, path));
  auto full = fullWidePath(path, "remove");
  if (!full) return std::unexpected(full.error());
  const std::wstring native = ExtendedPath(*full);
  const DWORD attrs = GetFileAttributesW(native.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    if (notFound(e)) return {};
    return std::unexpected(WinError("remove", e, path));
  }
  // The starting point may itself be a link; without its tag removeTree would take it for a
  // directory and empty the target.
  const DWORD tag = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? reparseTag(native) : 0;
  std::optional<SysError> first;
  removeTree(*full, attrs, tag, path, first);
  if (first) return std::unexpected(std::move(*first));
  return {};
}

Status SetReadOnly(const std::string& path, bool read_only) { return setReadOnlyAttribute(path, read_only); }

// Only the owner's write bit (0200) counts: 0644 makes the file writable, 0444 read-only, and the
// other bits are dropped.
Status Chmod(const std::string& path, std::uint32_t mode) { return setReadOnlyAttribute(path, (mode & 0200) == 0); }

// Lists names without "." and "..", in a fixed order. Links are marked as links only, whatever
// they point to.
Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  auto full = fullWidePath(path, "readdir");
  if (!full) return std::unexpected(full.error());
  const std::wstring pattern = ExtendedPath(joinName(*full, L"*"));
  std::vector<DirEntry> out;
  WIN32_FIND_DATAW fd;
  FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH));
  if (!find) {
    const DWORD e = GetLastError();
    // No match at all happens only for an empty drive root; anything else is an error.
    if (e == ERROR_FILE_NOT_FOUND) {
      const DWORD attrs = GetFileAttributesW(ExtendedPath(*full).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return out;
    }
    return std::unexpected(WinError("readdir", e, path));
  }
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    DirEntry entry;
    entry.name = WideToUtf8(name);
    entry.is_symlink = isLink(fd.dwFileAttributes, fd.dwReserved0);
    entry.is_dir = !entry.is_symlink && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_regular =
        !entry.is_symlink && (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
    out.push_back(std::move(entry));
  } while (FindNextFileW(find.get(), &fd));
  // A listing that breaks off is an error; the entries read so far are discarded rather than
  // passed off as complete.
  if (const DWORD e = GetLastError(); e != ERROR_NO_MORE_FILES) return std::unexpected(WinError("readdir", e, path));
  // The file system promises no order. Names compare by their UTF-8 bytes, so "B" comes before
  // "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> SelfExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(LastError("GetModuleFileName"));
    // On success n leaves out the terminator, so it is smaller than the buffer; n equal to the
    // size means the path was cut off.
    if (n < buf.size()) {
      buf.resize(n);
      return WideToUtf8(win32::StripExtendedPrefix(buf));
    }
    // Truncated: the result filled the whole buffer.
    if (buf.size() >= 64 * 1024) return std::unexpected(WinError("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER));
    // The size is not reported, so the buffer doubles from 260. The attempt with 66560 characters
    // is the last, being the first size past the limit above.
    buf.resize(buf.size() * 2);
  }
}

// Opens the path, following links, and asks the system for the name of what was reached. The path
// must therefore exist.
Result<std::string> ResolveSymlinks(const std::string& path) {
  auto native = NativePath(path, "resolve");
  if (!native) return std::unexpected(native.error());
  UniqueHandle h(CreateFileW(native->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return std::unexpected(LastError("resolve", path));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      // Some implementations (Wine) report a short buffer as ERROR_MORE_DATA instead
      // of returning the size needed.
      const DWORD e = GetLastError();
      if (e != ERROR_MORE_DATA || buf.size() >= 64 * 1024) return std::unexpected(WinError("resolve", e, path));
      buf.resize(buf.size() * 2);
      continue;
    }
    if (n < buf.size()) {
      buf.resize(n);
      // The system returns this name with a "\\?\" prefix, which callers do not expect.
      return WideToUtf8(win32::StripExtendedPrefix(buf));
    }
    buf.resize(n);  // n is the size needed, terminator included
  }
}

// Makes the path absolute without following links, unlike ResolveSymlinks, and without the
// trimming that fullWidePath does.
Result<std::string> AbsolutePath(const std::string& path) {
  auto w = WidePath(path.empty() ? std::string(".") : path, "abs");
  if (!w) return std::unexpected(w.error());
  std::wstring full;
  if (!FullPath(*w, full)) return std::unexpected(LastError("abs", path));
  return WideToUtf8(full);
}

// ---- File ----

File::File(File&& o) noexcept : handle_(std::exchange(o.handle_, -1)), path_(std::move(o.path_)) {}

// The handle held so far is closed first, which also releases a lock taken by OpenLocked. The
// source is left at -1, so its destructor closes nothing.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (IsOpen()) CloseHandle(toHandle(handle_));
    handle_ = std::exchange(o.handle_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

// A failure to close is lost here; call Close to learn of it.
File::~File() {
  if (IsOpen()) CloseHandle(toHandle(handle_));
}

// Opens or creates the file and returns once this handle holds an exclusive lock on it. The lock
// lasts as long as the returned File stays open.
Result<File> File::OpenLocked(const std::string& path, const std::function<void()>& beforeWait) {
  auto native = NativePath(path, "open");
  if (!native) return std::unexpected(native.error());
  // Not inheritable: a started program must not keep the lock alive.
  HANDLE h = CreateFileW(native->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError("open", path));
  // From here on f owns the handle, so the error returns below close it.
  File f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  OVERLAPPED at{};
  // First try without waiting, so that beforeWait runs only when someone else holds the lock. The
  // range starts at offset 0 with the greatest length; it may reach past the end, so an empty file
  // can be locked too.
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) return f;
  if (const DWORD e = GetLastError(); e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
    return std::unexpected(WinError("lock", e, path));
  }
  if (beforeWait) beforeWait();
  at = OVERLAPPED{};
  // Without the immediate flag this blocks until the holder lets go; there is no timeout.
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at))
    return std::unexpected(LastError("lock", path));
  return f;
}

Result<File> File::Open(const std::string& path, Mode mode, std::uint32_t perm) {
  auto native = NativePath(path, "open");
  if (!native) return std::unexpected(native.error());
  DWORD access = 0, disposition = 0;
  switch (mode) {
    case Mode::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Mode::CreateTruncate:
      // Plain write access does not include reading attributes, which Size needs.
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      disposition = CREATE_ALWAYS;
      break;
    case Mode::Append:
      // Without FILE_WRITE_DATA every write goes to the end of the file as one
      // operation, even with other writers on the same file.
      access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case Mode::CreateNew:
      access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
      // Fails if the name is taken, so of several programs trying at once just one succeeds.
      disposition = CREATE_NEW;
      break;
  }
  // A new file without the owner's write bit (0444, say) is created read-only, yet the handle
  // returned here can still write to it. An existing file opened for appending keeps its
  // attributes.
  const DWORD attrs = (mode != Mode::Read && (perm & 0200) == 0) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  HANDLE h = CreateFileW(native->c_str(), access, kShareAll, nullptr, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastError("open", path));
  File f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  f.path_ = path;
  return f;
}

// -1 marks a closed or moved-from File; 0 is not a valid handle either.
bool File::IsOpen() const { return handle_ != -1 && handle_ != 0; }

// Writes the whole input, in pieces of at most 1 GiB: 2.5 GiB takes at least three calls. On
// failure an earlier part may already be in the file.
Status File::Write(std::string_view data) {
  if (!IsOpen()) return std::unexpected(WinError("write", ERROR_INVALID_HANDLE, path_));
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min(data.size(), kMaxIo));
    if (!::WriteFile(toHandle(handle_), data.data(), chunk, &written, nullptr)) {
      return std::unexpected(LastError("write", path_));
    }
    // Success with no bytes written would otherwise repeat this loop forever.
    if (written == 0) return std::unexpected(WinError("write", ERROR_WRITE_FAULT, path_));
    data.remove_prefix(written);
  }
  return {};
}

// Makes one read, which may return fewer bytes than asked for; callers that need more must loop.
// For a nonzero size, 0 means the end.
Result<std::size_t> File::Read(char* buf, std::size_t size) {
  if (!IsOpen()) return std::unexpected(WinError("read", ERROR_INVALID_HANDLE, path_));
  DWORD got = 0;
  if (!::ReadFile(toHandle(handle_), buf, static_cast<DWORD>(std::min(size, kMaxIo)), &got, nullptr)) {
    const DWORD e = GetLastError();
    // A pipe whose writer has closed it is at its end, not broken.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(WinError("read", e, path_));
  }
  return got;
}

// Reads at an offset and leaves the position used by Read where it was. The pointer is moved while
// this runs, so other calls on the same File have to wait.
Result<std::size_t> File::ReadAt(char* buf, std::size_t size, std::uint64_t offset) {
  if (!IsOpen()) return std::unexpected(WinError("read", ERROR_INVALID_HANDLE, path_));
  // On a synchronous handle ReadFile with an offset still moves the file pointer,
  // so the old position is put back afterwards.
  LARGE_INTEGER zero{}, position{};
  if (!SetFilePointerEx(toHandle(handle_), zero, &position, FILE_CURRENT)) {
    return std::unexpected(LastError("seek", path_));
  }
  OVERLAPPED at{};
  // The offset is split into 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const BOOL ok = ::ReadFile(toHandle(handle_), buf, static_cast<DWORD>(std::min(size, kMaxIo)), &got, &at);
  // Taken before the pointer is put back, as that call may change the last error.
  const DWORD e = ok ? ERROR_SUCCESS : GetLastError();
  SetFilePointerEx(toHandle(handle_), position, nullptr, FILE_BEGIN);
  if (!ok) {
    // Reading at or past the end is not a failure, just as in Read.
    if (e == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(WinError("read", e, path_));
  }
  return got;
}

Result<std::uint64_t> File::Size() const {
  if (!IsOpen()) return std::unexpected(WinError("stat", ERROR_INVALID_HANDLE, path_));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(toHandle(handle_), &size)) return std::unexpected(LastError("stat", path_));
  return static_cast<std::uint64_t>(size.QuadPart);
}

// A directory handle that FlushFileBuffers accepts needs rights a normal user lacks; the renames
// that publish write through (RenameReplace) in its place.
Status SyncDir(const std::string&) { return {}; }

Status SyncFileSystem(const std::string& path) {
  // A whole volume is flushed only through a handle that needs administrator rights.
  return std::unexpected(WinError("sync", ERROR_NOT_SUPPORTED, path));
}

// Written data may still sit in the system's cache; this waits until it has been handed to the
// disk.
Status File::Flush() {
  if (!IsOpen()) return std::unexpected(WinError("sync", ERROR_INVALID_HANDLE, path_));
  if (!FlushFileBuffers(toHandle(handle_))) return std::unexpected(LastError("sync", path_));
  return {};
}

Status File::Close() {
  if (!IsOpen()) return std::unexpected(WinError("close", ERROR_INVALID_HANDLE, path_));
  // The handle is given up before the result is known, so the destructor does not close it again
  // even after a failure. A second Close reports ERROR_INVALID_HANDLE.
  if (!CloseHandle(toHandle(std::exchange(handle_, -1)))) return std::unexpected(LastError("close", path_));
  return {};
}

}  // namespace platform
