// The whole-file helpers are the same on every backend: they only use File.
#include "platform/fs.h"

#include <algorithm>
#include <limits>

namespace platform {

Result<std::string> ReadFile(const std::string& path) {
  auto file = File::Open(path, File::Mode::Read);
  if (!file) return std::unexpected(file.error());
  std::string out;
  // One spare byte lets the final read see end of file without growing the buffer.
  if (auto size = file->Size(); size && *size < std::numeric_limits<std::size_t>::max() / 2) {
    out.resize(static_cast<std::size_t>(*size) + 1);
  }
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::max<std::size_t>(out.size() * 2, 64 * 1024));
    auto n = file->Read(out.data() + used, out.size() - used);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

Status WriteFile(const std::string& path, std::string_view data, std::uint32_t mode) {
  auto file = File::Open(path, File::Mode::CreateTruncate, mode);
  if (!file) return std::unexpected(file.error());
  auto written = file->Write(data);
  auto closed = file->Close();
  if (!written) return written;
  return closed;
}

}  // namespace platform
