#include "desktop/install/files_internal.h"

#include <vector>

#include "base/path.h"
#include "base/unicode.h"
#include "desktop/fault_point_internal.h"
#include "desktop/install/held_file_internal.h"

namespace desktop {
namespace {

bool findNamedFileIn(const std::string& dir, std::string_view name, std::string& found) {
  auto entries = platform::ListDir(dir);
  if (!entries) return false;
  for (const platform::DirEntry& e : *entries) {
    const std::string path = base::path::Join({dir, e.name});
    if (e.is_dir) {
      if (findNamedFileIn(path, name, found)) return true;
    } else if (base::EqualFold(e.name, name)) {
      found = path;
      return true;
    }
  }
  return false;
}

// The temporary file with its content on disk: the bytes reach the disk before the rename
// publishes them, so a crash cannot leave a renamed but empty file behind.
er::Error writeTemp(const std::string& tmp, std::uint32_t mode, const FillTemp& fill) {
  auto f = er::Lift(platform::File::Open(tmp, platform::File::Mode::CreateTruncate, mode));
  if (!f) return f.error();
  if (er::Error e = fill(*f)) return e;
  if (er::Error e = er::Lift(f->Flush())) return e;
  return er::Lift(f->Close());
}

// Renames tmp over dest. Where that fails, dest is removed and the rename tried once more, since
// some file systems refuse to replace; both are tried again while dest is held. The error is the
// last rename's.
er::Error replaceFromTemp(const std::string& tmp, const std::string& dest) {
  // Windows answers a read-only dest with "access denied" too: the removal, which clears the
  // attribute, comes before any wait, so only a file that is really held waits.
  return retryWhileHeld(dest, [&] {
    if (auto renamed = platform::RenameReplace(tmp, dest)) return renamed;
    (void)platform::Remove(dest);
    return platform::RenameReplace(tmp, dest);
  });
}

er::Error copyInto(platform::File& in, platform::File& out) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = er::Lift(in.Read(buf.data(), buf.size()));
    if (!n) return n.error();
    if (*n == 0) return {};
    if (er::Error e = er::Lift(out.Write(std::string_view(buf.data(), *n)))) return e;
  }
}

}  // namespace

std::string findNamedFile(const std::string& root, std::string_view name) {
  std::string found;
  findNamedFileIn(root, name, found);
  return found;
}

er::Error replaceThroughTemp(const std::string& dest, std::uint32_t mode, const FillTemp& fill,
                             const std::function<void()>& onDisk) {
  const std::string tmp = dest + ".tmp";
  if (er::Error e = writeTemp(tmp, mode, fill)) {
    (void)platform::Remove(tmp);
    return e;
  }
  if (onDisk) onDisk();
  if (er::Error e = replaceFromTemp(tmp, dest)) {
    (void)platform::Remove(tmp);  // no transient file outlives a failure
    return e;
  }
  // The rename is durable only with its directory: before this, a power cut may bring back the
  // old file (POSIX; Windows wrote the rename through already).
  return er::Lift(platform::SyncDir(base::path::Dir(dest)));
}

er::Error WriteFileAtomic(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  auto fill = [&](platform::File& tmp) { return er::Lift(tmp.Write(bytes)); };
  if (er::Error e = replaceThroughTemp(path, mode, fill, [] { faultPoint("temporary file written"); })) return e;
  faultPoint("temporary file renamed");
  return {};
}

er::Error copyFileReplace(const std::string& src, const std::string& dest) {
  auto in = er::Lift(platform::File::Open(src, platform::File::Mode::Read));
  if (!in) return in.error();
  constexpr std::uint32_t kProgramMode = 0755;
  return replaceThroughTemp(dest, kProgramMode, [&](platform::File& tmp) { return copyInto(*in, tmp); });
}

}  // namespace desktop
