// libFuzzer target for the delta patch applier, in both encodings: any bytes as a base file and a
// patch, applied against a plain in-memory reading of the same rules. The properties: both agree on
// whether the patch is good and on the files it makes; the applier never passes on more than a file's
// size, nor chunks of more than kPatchChunk; every refusal has a text. Build and run (see
// fuzz/CMakeLists.txt):
//   cmake --build build/fuzz --target delta_patch_fuzz
//   build/fuzz/delta_patch_fuzz -max_total_time=60 build/fuzz-corpus/delta_patch fuzz/corpus/delta_patch
//
// Input: a mode byte (even: korvex-delta-1's 24-byte records for one file; odd: korvex-delta-2's
// varint streams for two files one after the other), the file sizes (8 bytes, little-endian, the
// first modulo 1 MiB and the second, in mode 2, its top 4 bytes modulo 64 KiB), the lengths of the
// parts before the last (4 bytes each, each taken modulo what is left), then the parts one after
// the other: base, control, diff, extra in mode 1; base, seek, add, copy, diff, extra in mode 2 (the
// last is the rest).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct Record {
  std::int64_t seek;
  std::uint64_t add, copy;
};

// A varint of the second encoding at s[at], or nothing when it is cut off or beyond 64 bits.
std::optional<std::uint64_t> varint(std::string_view s, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; at < s.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(s[at++]);
    if (shift == 63 && b > 1) return std::nullopt;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// The same rules over whole strings: the files (each of its size, from the same base), or nothing
// for a patch to refuse. next gives the records in order, or nothing when the control runs out.
template <class Next>
std::optional<std::vector<std::string>> reference(std::string_view base, const Next& next, std::string_view diff,
                                                  std::string_view extra, const std::vector<std::uint64_t>& sizes,
                                                  std::size_t& d, std::size_t& e) {
  std::vector<std::string> files;
  for (std::uint64_t size : sizes) {
    std::string out;
    std::uint64_t pos = 0;
    while (out.size() < size) {
      const std::optional<Record> r = next();
      if (!r) return std::nullopt;
      const __int128 to = static_cast<__int128>(pos) + r->seek;
      if (to < 0 || to > static_cast<__int128>(base.size())) return std::nullopt;
      pos = static_cast<std::uint64_t>(to);
      const std::uint64_t room = size - out.size(), add = r->add, copy = r->copy;
      if ((add == 0 && copy == 0) || add > room || copy > room - add || add > base.size() - pos) return std::nullopt;
      if (add > diff.size() - d || copy > extra.size() - e) return std::nullopt;
      for (std::uint64_t i = 0; i < add; ++i) out += static_cast<char>(base[pos + i] + diff[d + i]);
      out.append(extra.substr(e, copy));
      pos += add;
      d += add;
      e += copy;
    }
    files.push_back(std::move(out));
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool compact = !in.empty() && (in[0] & 1) != 0;
  const std::size_t lengths = compact ? 5 : 3, head = 9 + 4 * lengths;
  if (in.size() < head) return 0;
  const std::uint64_t sizeWord = le(in, 1, 8);
  std::vector<std::uint64_t> sizes = {sizeWord % (1u << 20)};
  if (compact) sizes.push_back((sizeWord >> 32) % (1u << 16));
  std::string_view rest = in.substr(head);
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < lengths; ++i) {
    const auto n = static_cast<std::size_t>(le(in, 9 + 4 * i, 4) % (rest.size() + 1));
    parts.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  parts.push_back(rest);
  const std::string_view base = parts[0];
  const std::string_view diff = parts[lengths - 1], extra = parts[lengths];

  auto source = desktop::zip::MemorySource(std::string(base));
  const std::size_t step = 1 + size % 97;  // odd read sizes reach the chunk edges
  std::vector<std::string> got(sizes.size());
  std::size_t file = 0;
  auto sink = [&](std::string_view chunk) {
    check(chunk.size() > 0 && chunk.size() <= desktop::delta::kPatchChunk);
    got[file] += chunk;
    check(got[file].size() <= sizes[file]);
    return er::Error();
  };

  er::Error err;
  std::optional<std::vector<std::string>> want;
  std::size_t d = 0, e = 0;
  if (!compact) {
    const std::string_view control = parts[1];
    MemStream c(control, step), ds(diff, step), es(extra, step);
    err = desktop::delta::ApplyPatch(*source, {c, ds, es}, sizes[0], sink);
    std::size_t at = 0;
    want = reference(
        base,
        [&]() -> std::optional<Record> {
          if (control.size() - at < 24) return std::nullopt;
          Record r{static_cast<std::int64_t>(le(control, at, 8)), le(control, at + 8, 8), le(control, at + 16, 8)};
          at += 24;
          return r;
        },
        diff, extra, sizes, d, e);
    if (want && (at != control.size() || d != diff.size() || e != extra.size())) want.reset();
  } else {
    MemStream s(parts[1], step), a(parts[2], step), c(parts[3], step), ds(diff, step), es(extra, step);
    desktop::delta::CompactPatcher patcher({s, a, c, ds, es});
    err = patcher.Apply(*source, sizes[0], sink);
    if (!err) {
      file = 1;
      err = patcher.Apply(*source, sizes[1], sink);
    }
    if (!err) err = patcher.Finish();
    std::size_t at[3] = {};
    want = reference(
        base,
        [&]() -> std::optional<Record> {
          const auto seek = varint(parts[1], at[0]);
          if (!seek) return std::nullopt;
          const auto add = varint(parts[2], at[1]);
          if (!add) return std::nullopt;
          const auto copy = varint(parts[3], at[2]);
          if (!copy) return std::nullopt;
          return Record{static_cast<std::int64_t>(*seek >> 1) ^ -static_cast<std::int64_t>(*seek & 1), *add, *copy};
        },
        diff, extra, sizes, d, e);
    if (want && (at[0] != parts[1].size() || at[1] != parts[2].size() || at[2] != parts[3].size() || d != diff.size() ||
                 e != extra.size())) {
      want.reset();
    }
  }
  check(!err == want.has_value());
  check(err ? !err.Text().empty() : got == *want);
  return 0;
}
