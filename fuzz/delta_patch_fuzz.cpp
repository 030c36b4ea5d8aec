// libFuzzer target for the delta patch applier: any bytes as a base file and a patch, applied
// against a plain in-memory reading of the same rules. The properties: both agree on whether the
// patch is good and on the file it makes; the applier never passes on more than the file's size,
// nor chunks of more than 64 KiB; every refusal has a text. Build and run (see fuzz/CMakeLists.txt):
//   cmake --build build/fuzz --target delta_patch_fuzz
//   build/fuzz/delta_patch_fuzz -max_total_time=60 build/fuzz-corpus/delta_patch fuzz/corpus/delta_patch
//
// Input: the file's size (8 bytes, little-endian, taken modulo 1 MiB), the lengths of the base,
// control and diff parts (4 bytes each, each taken modulo what is left), then the base, control, diff
// and extra bytes one after the other (extra is the rest).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/delta/delta_internal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Hands out its bytes in pieces of step at most, as an entry reader may.
class MemStream final : public desktop::delta::Stream {
 public:
  MemStream(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  er::Result<std::size_t> Read(char* buf, std::size_t size) override {
    const std::size_t n = std::min({size, data_.size() - at_, step_});
    std::memcpy(buf, data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0, step_;
};

// The same rules over whole strings: the file, or nothing for a patch to refuse.
std::optional<std::string> reference(std::string_view base, std::string_view control, std::string_view diff,
                                     std::string_view extra, std::uint64_t size) {
  std::string out;
  std::size_t c = 0, d = 0, e = 0;
  std::uint64_t pos = 0;
  while (out.size() < size) {
    if (control.size() - c < 24) return std::nullopt;
    const auto seek = static_cast<std::int64_t>(le(control, c, 8));
    const std::uint64_t add = le(control, c + 8, 8), copy = le(control, c + 16, 8);
    c += 24;
    const __int128 to = static_cast<__int128>(pos) + seek;
    if (to < 0 || to > static_cast<__int128>(base.size())) return std::nullopt;
    pos = static_cast<std::uint64_t>(to);
    const std::uint64_t room = size - out.size();
    if ((add == 0 && copy == 0) || add > room || copy > room - add || add > base.size() - pos) return std::nullopt;
    if (add > diff.size() - d || copy > extra.size() - e) return std::nullopt;
    for (std::uint64_t i = 0; i < add; ++i) out += static_cast<char>(base[pos + i] + diff[d + i]);
    out.append(extra.substr(e, copy));
    pos += add;
    d += add;
    e += copy;
  }
  if (c != control.size() || d != diff.size() || e != extra.size()) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 20) return 0;
  const std::uint64_t newSize = le(in, 0, 8) % (1u << 20);
  std::string_view rest = in.substr(20);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t n = static_cast<std::size_t>(le(in, 8 + 4 * static_cast<std::size_t>(i), 4) % (rest.size() + 1));
    parts[i] = rest.substr(0, n);
    rest.remove_prefix(n);
  }
  const std::string_view base = parts[0], control = parts[1], diff = parts[2], extra = rest;

  auto source = desktop::zip::MemorySource(std::string(base));
  const std::size_t step = 1 + size % 97;  // odd read sizes reach the chunk edges
  MemStream c(control, step), d(diff, step), e(extra, step);
  std::string got;
  const er::Error err = desktop::delta::ApplyPatch(*source, {c, d, e}, newSize, [&](std::string_view chunk) {
    check(chunk.size() > 0 && chunk.size() <= 64 * 1024);
    got += chunk;
    check(got.size() <= newSize);
    return er::Error();
  });
  const std::optional<std::string> want = reference(base, control, diff, extra, newSize);
  check(!err == want.has_value());
  check(err ? !err.Text().empty() : got == *want);
  return 0;
}
