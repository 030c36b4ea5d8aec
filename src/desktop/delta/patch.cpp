// The patch applier is our own: no packaged one serves the mingw build. It is small, strict and fuzzed
// (fuzz/delta_patch_fuzz.cpp). Bytes go out in large chunks and the base is read through a window,
// so that a patch of many small records costs few system calls: applying must beat unpacking.
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "desktop/delta/delta_internal.h"

namespace desktop::delta {
namespace {

constexpr std::size_t kStreamBuffer = 64 * 1024;
constexpr std::size_t kRecordLen = 24;

std::uint64_t le64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

// A stream read through a buffer of its own, so that single bytes and numbers cost no call each.
class BufferedStream {
 public:
  BufferedStream(Stream& s, std::string_view name)
      : s_(s), name_(name), buf_(std::make_unique<char[]>(kStreamBuffer)) {}

  std::string_view Name() const { return name_; }

  // Exactly size bytes into out; a stream that ends first is refused.
  er::Error Exact(char* out, std::size_t size) {
    while (size > 0) {
      if (at_ == len_) {
        // Large reads go straight to their place.
        if (size >= kStreamBuffer) {
          auto n = s_.Read(out, size);
          if (!n) return n.error();
          if (*n == 0) return endsEarly();
          out += *n;
          size -= *n;
          continue;
        }
        if (er::Error e = fill()) return e;
        if (len_ == 0) return endsEarly();
      }
      const std::size_t n = std::min(size, len_ - at_);
      std::memcpy(out, buf_.get() + at_, n);
      at_ += n;
      out += n;
      size -= n;
    }
    return {};
  }

  // A number of up to 64 bits, seven bits a byte from the low end, the top bit set on all but the last.
  er::Result<std::uint64_t> Varint() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (at_ == len_) {
        if (er::Error e = fill()) return std::unexpected(e);
        if (len_ == 0) return std::unexpected(endsEarly());
      }
      const auto b = static_cast<unsigned char>(buf_[at_++]);
      if (shift == 63 && b > 1)
        return std::unexpected(er::Errorf("patch: the %s stream holds a number beyond 64 bits", name_));
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
  }

  // Refused unless the stream is at its end; reading to it also runs the package's checks of the entry.
  er::Error ExpectEnd(std::string_view what) {
    if (at_ == len_) {
      if (er::Error e = fill()) return e;
    }
    if (len_ != 0) return er::Errorf("patch: the %s stream holds more than %s", name_, what);
    return {};
  }

 private:
  er::Error fill() {
    at_ = len_ = 0;
    auto n = s_.Read(buf_.get(), kStreamBuffer);
    if (!n) return n.error();
    len_ = *n;
    return {};
  }
  er::Error endsEarly() const { return er::Errorf("patch: the %s stream ends early", name_); }

  Stream& s_;
  std::string_view name_;
  std::unique_ptr<char[]> buf_;
  std::size_t at_ = 0, len_ = 0;
};

namespace {

struct Record {
  std::int64_t seek = 0;
  std::uint64_t add = 0, copy = 0;
};

// The base through a window: the record's bytes are mostly near the last ones.
class BaseWindow {
 public:
  explicit BaseWindow(zip::ByteSource& base) : base_(base), buf_(std::make_unique<char[]>(kPatchChunk)) {}

  // Up to want bytes of the base from offset (which lies within it), at least one.
  er::Result<std::string_view> At(std::uint64_t offset, std::size_t want) {
    if (offset < start_ || offset >= start_ + len_) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPatchChunk, base_.Size() - offset));
      std::size_t done = 0;
      while (done < n) {
        auto got = base_.ReadAt(buf_.get() + done, n - done, offset + done);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(er::Errorf("patch: the base file ends at byte %d", offset + done));
        done += *got;
      }
      start_ = offset;
      len_ = n;
    }
    const std::size_t at = static_cast<std::size_t>(offset - start_);
    return std::string_view(buf_.get() + at, std::min(want, len_ - at));
  }

 private:
  zip::ByteSource& base_;
  std::unique_ptr<char[]> buf_;
  std::uint64_t start_ = 0;
  std::size_t len_ = 0;
};

// Rebuilds one file from records that next() yields; diff and extra give the bytes.
template <class Next>
er::Error rebuild(zip::ByteSource& base, const Next& next, BufferedStream& diff, BufferedStream& extra,
                  std::uint64_t newSize, const std::function<er::Error(std::string_view chunk)>& sink) {
  const std::uint64_t baseSize = base.Size();
  BaseWindow window(base);
  auto out = std::make_unique<char[]>(kPatchChunk);
  std::size_t held = 0;
  auto flush = [&]() -> er::Error {
    if (held == 0) return {};
    er::Error e = sink(std::string_view(out.get(), held));
    held = 0;
    return e;
  };
  std::uint64_t pos = 0, written = 0;
  while (written < newSize) {
    auto r = next();
    if (!r) return r.error();
    const std::int64_t seek = r->seek;
    const std::uint64_t add = r->add, copy = r->copy;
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
      if (held == kPatchChunk) {
        if (er::Error e = flush()) return e;
      }
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kPatchChunk - held, add - done));
      char* to = out.get() + held;
      if (er::Error e = diff.Exact(to, room)) return e;
      for (std::size_t k = 0; k < room;) {
        auto old = window.At(pos + done + k, room - k);
        if (!old) return old.error();
        const char* from = old->data();
        for (std::size_t i = 0; i < old->size(); ++i) to[k + i] = static_cast<char>(to[k + i] + from[i]);
        k += old->size();
      }
      held += room;
      done += room;
    }
    pos += add;
    written += add;
    for (std::uint64_t done = 0; done < copy;) {
      if (held == kPatchChunk) {
        if (er::Error e = flush()) return e;
      }
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kPatchChunk - held, copy - done));
      if (er::Error e = extra.Exact(out.get() + held, room)) return e;
      held += room;
      done += room;
    }
    written += copy;
  }
  return flush();
}

}  // namespace

er::Error ApplyPatch(zip::ByteSource& base, const PatchStreams& patch, std::uint64_t newSize,
                     const std::function<er::Error(std::string_view chunk)>& sink) {
  BufferedStream control(patch.control, "control"), diff(patch.diff, "diff"), extra(patch.extra, "extra");
  auto next = [&]() -> er::Result<Record> {
    char record[kRecordLen];
    if (er::Error e = control.Exact(record, kRecordLen)) return std::unexpected(e);
    return Record{static_cast<std::int64_t>(le64(record)), le64(record + 8), le64(record + 16)};
  };
  if (er::Error e = rebuild(base, next, diff, extra, newSize, sink)) return e;
  // The streams end with the file: reading to their ends also runs the package's checks of them.
  for (BufferedStream* s : {&control, &diff, &extra}) {
    if (er::Error e = s->ExpectEnd("the file needs")) return e;
  }
  return {};
}

CompactPatcher::CompactPatcher(const CompactStreams& s)
    : seek_(std::make_unique<BufferedStream>(s.seek, "seek")),
      add_(std::make_unique<BufferedStream>(s.add, "add")),
      copy_(std::make_unique<BufferedStream>(s.copy, "copy")),
      diff_(std::make_unique<BufferedStream>(s.diff, "diff")),
      extra_(std::make_unique<BufferedStream>(s.extra, "extra")) {}

CompactPatcher::~CompactPatcher() = default;

er::Error CompactPatcher::Apply(zip::ByteSource& base, std::uint64_t newSize,
                                const std::function<er::Error(std::string_view chunk)>& sink) {
  auto next = [&]() -> er::Result<Record> {
    auto seek = seek_->Varint();
    if (!seek) return std::unexpected(seek.error());
    auto add = add_->Varint();
    if (!add) return std::unexpected(add.error());
    auto copy = copy_->Varint();
    if (!copy) return std::unexpected(copy.error());
    // Zigzag: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...
    const auto signedSeek = static_cast<std::int64_t>(*seek >> 1) ^ -static_cast<std::int64_t>(*seek & 1);
    return Record{signedSeek, *add, *copy};
  };
  return rebuild(base, next, *diff_, *extra_, newSize, sink);
}

er::Error CompactPatcher::Finish() {
  for (BufferedStream* s : {seek_.get(), add_.get(), copy_.get(), diff_.get(), extra_.get()}) {
    if (er::Error e = s->ExpectEnd("the files need")) return e;
  }
  return {};
}

}  // namespace desktop::delta
