#include "desktop/install/atomic_file.h"

#include "desktop/fault_point.h"
#include "desktop/install/held_file.h"
#include "platform/fs.h"

namespace desktop {
namespace {

// The bytes reach the disk before the rename publishes them, so a crash cannot leave
// a renamed but empty file behind.
er::Error writeSynced(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  auto f = er::Lift(platform::File::Open(path, platform::File::Mode::CreateTruncate, mode));
  if (!f) return f.error();
  if (er::Error e = er::Lift(f->Write(bytes))) return e;
  if (er::Error e = er::Lift(f->Flush())) return e;
  return er::Lift(f->Close());
}

}  // namespace

er::Error WriteFileAtomic(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  const std::string tmp = path + ".tmp";
  if (auto e = writeSynced(tmp, bytes, mode)) {
    (void)platform::Remove(tmp);
    return e;
  }
  faultPoint("temporary file written");
  if (er::Error renamed = replaceFromTemp(tmp, path)) {
    (void)platform::Remove(tmp);
    return renamed;
  }
  faultPoint("temporary file renamed");
  return {};
}

}  // namespace desktop
