// The patch applier is our own: no packaged one serves the mingw build. It is small, strict and fuzzed
// (fuzz/delta_patch_fuzz.cpp).
#include <algorithm>
#include <memory>

#include "base/format.h"
#include "desktop/delta/delta_internal.h"

namespace desktop::delta {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kRecordLen = 24;

std::uint64_t le64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Fills buf with exactly size bytes of s; a stream that ends first is refused.
er::Error readExact(Stream& s, std::string_view name, char* buf, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    auto n = s.Read(buf + done, size - done);
    if (!n) return n.error();
    if (*n == 0) return er::Errorf("patch: the %s stream ends early", name);
    done += *n;
  }
  return {};
}

er::Error readBase(zip::ByteSource& base, char* buf, std::size_t size, std::uint64_t offset) {
  for (std::size_t done = 0; done < size;) {
    auto n = base.ReadAt(buf + done, size - done, offset + done);
    if (!n) return n.error();
    if (*n == 0) return er::Errorf("patch: the base file ends at byte %d", offset + done);
    done += *n;
  }
  return {};
}

}  // namespace

er::Error ApplyPatch(zip::ByteSource& base, const PatchStreams& patch, std::uint64_t newSize,
                     const std::function<er::Error(std::string_view chunk)>& sink) {
  const std::uint64_t baseSize = base.Size();
  auto old = std::make_unique<char[]>(kChunk);
  auto out = std::make_unique<char[]>(kChunk);
  std::uint64_t pos = 0, written = 0;
  char record[kRecordLen];
  while (written < newSize) {
    if (er::Error e = readExact(patch.control, "control", record, kRecordLen)) return e;
    const auto seek = static_cast<std::int64_t>(le64(record));
    const std::uint64_t add = le64(record + 8), copy = le64(record + 16);
    auto refuse = [&](std::string_view why) {
      return er::Errorf("patch: the control record at output byte %d %s", written, why);
    };
    // -(seek + 1) + 1 is the distance back, without overflow for the most negative seek.
    const bool inside =
        seek < 0 ? static_cast<std::uint64_t>(-(seek + 1)) < pos : static_cast<std::uint64_t>(seek) <= baseSize - pos;
    if (!inside) return refuse("seeks outside the base");
    pos = seek < 0 ? pos - static_cast<std::uint64_t>(-(seek + 1)) - 1 : pos + static_cast<std::uint64_t>(seek);
    if (add == 0 && copy == 0) return refuse("writes nothing");
    if (add > newSize - written || copy > newSize - written - add) {
      return refuse(base::Sprintf("writes past the end of the file's %d bytes", newSize));
    }
    if (add > baseSize - pos) return refuse(base::Sprintf("reads past the end of the base's %d bytes", baseSize));

    for (std::uint64_t done = 0; done < add;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, add - done));
      if (er::Error e = readBase(base, old.get(), n, pos + done)) return e;
      if (er::Error e = readExact(patch.diff, "diff", out.get(), n)) return e;
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(out[i] + old[i]);
      if (er::Error e = sink(std::string_view(out.get(), n))) return e;
      done += n;
    }
    pos += add;
    written += add;
    for (std::uint64_t done = 0; done < copy;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, copy - done));
      if (er::Error e = readExact(patch.extra, "extra", out.get(), n)) return e;
      if (er::Error e = sink(std::string_view(out.get(), n))) return e;
      done += n;
    }
    written += copy;
  }
  // The streams end with the file: reading to their ends also runs the package's checks of them.
  for (auto [stream, name] : {std::pair<Stream*, std::string_view>{&patch.control, "control"},
                              {&patch.diff, "diff"},
                              {&patch.extra, "extra"}}) {
    char c;
    auto n = stream->Read(&c, 1);
    if (!n) return n.error();
    if (*n != 0) return er::Errorf("patch: the %s stream holds more than the file needs", name);
  }
  return {};
}

}  // namespace desktop::delta
