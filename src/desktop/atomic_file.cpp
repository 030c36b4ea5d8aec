#include "desktop/atomic_file.h"

#include "desktop/fault_point.h"
#include "desktop/held_file.h"
#include "platform/fs.h"

namespace desktop {
namespace {

// The bytes reach the disk before the rename publishes them, so a crash cannot leave
// a renamed but empty file behind.
er::Error writeSynced(const std::string& path, std::string_view bytes, std::uint32_t mode) {
  auto f = platform::File::Open(path, platform::File::Mode::CreateTruncate, mode);
  if (!f) return er::Error(f.error());
  if (auto s = f->Write(bytes); !s) return er::Error(s.error());
  if (auto s = f->Flush(); !s) return er::Error(s.error());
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
  if (auto renamed = replaceFromTemp(tmp, path); !renamed) {
    (void)platform::Remove(tmp);
    return er::Error(renamed.error());
  }
  faultPoint("temporary file renamed");
  return {};
}

}  // namespace desktop
