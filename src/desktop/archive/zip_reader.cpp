#include "desktop/archive/zip_reader_internal.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "desktop/archive/entry_name_internal.h"
#include "platform/fs.h"

namespace desktop::zip {

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Record signatures and fixed sizes.
constexpr std::uint32_t kSigLocal = 0x04034b50;
constexpr std::uint32_t kSigCentral = 0x02014b50;
constexpr std::uint32_t kSigEnd = 0x06054b50;
constexpr std::uint32_t kSigEnd64 = 0x06064b50;
constexpr std::uint32_t kSigLocator64 = 0x07064b50;
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kEnd64Len = 56;
constexpr std::size_t kLocator64Len = 20;
constexpr std::size_t kMaxComment = 0xffff;
constexpr std::uint16_t kExtraZip64 = 0x0001;

std::uint16_t le16(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t le32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint64_t le64(const char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

er::Error notZip(const std::string& name, std::string_view why) {
  return er::Errorf("zip: %s: not a valid zip file: %s", name, why);
}

// Reads exactly size bytes at offset; a short read means the archive ended early
// (callers check ranges first, so this only happens when the file shrank).
er::Error readExact(ByteSource& src, const std::string& name, char* buf, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    auto n = src.ReadAt(buf + done, size - done, offset + done);
    if (!n) return n.error();
    if (*n == 0) return er::Errorf("zip: %s: unexpected end of file at offset %d", name, offset + done);
    done += *n;
  }
  return {};
}

class FileSource final : public ByteSource {
 public:
  FileSource(platform::File f, std::uint64_t size) : file_(std::move(f)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  er::Result<std::size_t> ReadAt(char* buf, std::size_t size, std::uint64_t offset) override {
    return er::Lift(file_.ReadAt(buf, size, offset));
  }

 private:
  platform::File file_;
  std::uint64_t size_;
};

class MemSource final : public ByteSource {
 public:
  explicit MemSource(std::string data) : data_(std::move(data)) {}
  std::uint64_t Size() const override { return data_.size(); }
  er::Result<std::size_t> ReadAt(char* buf, std::size_t size, std::uint64_t offset) override {
    if (offset >= data_.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(size, data_.size() - offset);
    std::memcpy(buf, data_.data() + offset, n);
    return n;
  }

 private:
  std::string data_;
};

// Sequential reads within [pos, end) of the central directory through one buffer,
// so a directory of many small records costs few reads.
class DirCursor {
 public:
  DirCursor(ByteSource& src, const std::string& name, std::uint64_t pos, std::uint64_t end)
      : src_(src), name_(name), pos_(pos), end_(end) {}

  std::uint64_t pos() const { return pos_; }
  std::uint64_t left() const { return end_ - pos_; }

  // The next n bytes; valid until the next call. The caller checks n <= left().
  er::Result<std::string_view> Take(std::size_t n) {
    if (pos_ < buf_off_ || pos_ + n > buf_off_ + buf_.size()) {
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, kChunk), left()));
      buf_.resize(len);
      if (auto err = readExact(src_, name_, buf_.data(), len, pos_)) return std::unexpected(err);
      buf_off_ = pos_;
    }
    std::string_view v(buf_.data() + (pos_ - buf_off_), n);
    pos_ += n;
    return v;
  }

 private:
  ByteSource& src_;
  const std::string& name_;
  std::uint64_t pos_, end_;
  std::uint64_t buf_off_ = 0;
  std::string buf_;
};

// Permission and type bits of an entry from its creator system and external attributes.
static_assert(kTypeMask == kEntryTypeMask && kTypeDir == kEntryTypeDir && kTypeSymlink == kEntryTypeSymlink);
void setMode(ZipEntry& e) {
  e.mode = EntryMode(static_cast<std::uint8_t>(e.version_made_by >> 8), e.external_attrs, e.name);
  e.is_dir = (e.mode & kTypeMask) == kTypeDir;
  e.is_symlink = (e.mode & kTypeMask) == kTypeSymlink;
}

// Replaces the saturated 32-bit fields by their ZIP64 extra-field values, which
// appear in this fixed order and only for the fields that are saturated.
er::Error applyZip64Extra(ZipEntry& e, std::string_view extra, const std::string& name) {
  const bool need_u = e.uncompressed_size == 0xffffffff;
  const bool need_c = e.compressed_size == 0xffffffff;
  const bool need_o = e.local_header_offset == 0xffffffff;
  if (!need_u && !need_c && !need_o) return {};
  while (extra.size() >= 4) {
    const std::uint16_t id = le16(extra.data());
    const std::size_t len = le16(extra.data() + 2);
    // A field running past the end is padding or junk that other tools ignore too.
    if (len > extra.size() - 4) break;
    std::string_view data = extra.substr(4, len);
    extra.remove_prefix(4 + len);
    if (id != kExtraZip64) continue;
    auto take = [&](std::uint64_t& field) {
      if (data.size() < 8) return false;
      field = le64(data.data());
      data.remove_prefix(8);
      return true;
    };
    if ((need_u && !take(e.uncompressed_size)) || (need_c && !take(e.compressed_size)) ||
        (need_o && !take(e.local_header_offset))) {
      break;
    }
    return {};
  }
  return notZip(name, base::Sprintf("entry %q lacks its ZIP64 sizes", e.name));
}

// How many bytes precede an archive whose offsets leave them out (a program with an archive
// appended by a tool that did not adjust the offsets, as self-extracting archives are made):
// its central directory then ends right before the end record instead of where the end record
// says, and its first entry's local header lies as far behind the offset recorded for it.
// Nothing when the archive does not look like that.
std::optional<std::uint64_t> unaccountedPrefix(ByteSource& src, const std::string& name, std::uint64_t cd_off,
                                               std::uint64_t cd_size, std::uint64_t cd_limit) {
  const std::uint64_t gap = cd_limit - cd_off - cd_size;  // the caller checked that it is not negative
  char h[kCentralLen], local[4];
  if (gap == 0 || cd_size < kCentralLen) return std::nullopt;
  if (er::Error unread = readExact(src, name, h, sizeof h, cd_off + gap)) return std::nullopt;
  if (le32(h) != kSigCentral) return std::nullopt;
  const std::uint64_t lho = std::uint64_t{le32(h + 42)} + gap;
  if (lho > cd_off + gap - sizeof local) return std::nullopt;
  if (er::Error unread = readExact(src, name, local, sizeof local, lho)) return std::nullopt;
  if (le32(local) != kSigLocal) return std::nullopt;
  return gap;
}

// Where the central directory lies and how many entries it claims.
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;  // the directory ends by here: the end record, or the ZIP64 one
  bool zip64 = false;       // count, size and offset come from the ZIP64 end record
  bool saturated = false;   // the end record's fields point to the ZIP64 end record
};

// The position of the end record's signature in the file's last bytes; npos when none.
std::size_t findEndRecord(std::string_view tail) {
  for (std::size_t i = tail.size() - kEndLen + 1; i-- > 0;) {
    if (le32(tail.data() + i) != kSigEnd) continue;
    // A comment running past the end means these bytes only look like a signature.
    if (i + kEndLen + le16(tail.data() + i + 20) <= tail.size()) return i;
  }
  return std::string_view::npos;
}

// The directory as the end record gives it. The end record is the last thing in the
// file, followed only by its comment.
er::Result<Directory> readEndRecord(ByteSource& src, const std::string& name) {
  const std::uint64_t size = src.Size();
  if (size < kEndLen) return std::unexpected(notZip(name, "too short"));
  const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndLen + kMaxComment));
  const std::uint64_t tail_off = size - tail_len;
  std::string tail(tail_len, '\0');
  if (auto err = readExact(src, name, tail.data(), tail_len, tail_off)) return std::unexpected(err);
  const std::size_t at = findEndRecord(tail);
  if (at == std::string_view::npos) return std::unexpected(notZip(name, "no end of central directory record"));
  const char* end = tail.data() + at;
  Directory dir;
  dir.count = le16(end + 10);
  dir.size = le32(end + 12);
  dir.offset = le32(end + 16);
  dir.limit = tail_off + at;
  dir.saturated = le16(end + 8) == 0xffff || dir.count == 0xffff || dir.size == 0xffffffff || dir.offset == 0xffffffff;
  return dir;
}

// Saturated fields point to the ZIP64 end record through the locator just before the
// end record; without a locator the end record's own fields stand.
er::Error readZip64End(ByteSource& src, const std::string& name, Directory& dir) {
  const std::uint64_t end_pos = dir.limit;
  if (end_pos < kLocator64Len) return {};
  char loc[kLocator64Len];
  if (auto err = readExact(src, name, loc, sizeof loc, end_pos - kLocator64Len)) return err;
  if (le32(loc) != kSigLocator64) return {};
  const std::uint64_t rec_off = le64(loc + 8);
  const std::uint64_t loc_pos = end_pos - kLocator64Len;
  if (loc_pos < kEnd64Len || rec_off > loc_pos - kEnd64Len) {
    return notZip(name, "ZIP64 end record lies outside the file");
  }
  char rec[kEnd64Len];
  if (auto err = readExact(src, name, rec, sizeof rec, rec_off)) return err;
  if (le32(rec) != kSigEnd64) return notZip(name, "bad ZIP64 end record signature");
  dir.count = le64(rec + 32);
  dir.size = le64(rec + 40);
  dir.offset = le64(rec + 48);
  dir.limit = rec_off;
  dir.zip64 = true;
  return {};
}

// The central directory's place and claimed size, checked against the file.
er::Result<Directory> locateDirectory(ByteSource& src, const std::string& name) {
  auto dir = readEndRecord(src, name);
  if (!dir) return dir;
  if (dir->saturated) {
    if (auto err = readZip64End(src, name, *dir)) return std::unexpected(err);
  }
  if (dir->offset > dir->limit || dir->size > dir->limit - dir->offset) {
    return std::unexpected(notZip(name, "central directory lies outside the file"));
  }
  if (dir->count > dir->size / kCentralLen) {
    return std::unexpected(notZip(name, "central directory is too small for its entry count"));
  }
  return dir;
}

// The entry of the central directory record at the cursor: sizes from the ZIP64 extra
// field where saturated, mode from the creator's attributes.
er::Result<ZipEntry> readCentralRecord(DirCursor& cur, const std::string& name) {
  if (cur.left() < kCentralLen) return std::unexpected(notZip(name, "truncated central directory"));
  auto fixed = cur.Take(kCentralLen);
  if (!fixed) return std::unexpected(fixed.error());
  const char* h = fixed->data();
  if (le32(h) != kSigCentral) return std::unexpected(notZip(name, "bad central directory signature"));
  ZipEntry e;
  e.version_made_by = le16(h + 4);
  e.flags = le16(h + 8);
  e.method = le16(h + 10);
  e.crc32 = le32(h + 16);
  e.compressed_size = le32(h + 20);
  e.uncompressed_size = le32(h + 24);
  const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
  e.external_attrs = le32(h + 38);
  e.local_header_offset = le32(h + 42);
  const std::size_t var_len = name_len + extra_len + comment_len;
  if (var_len > cur.left()) return std::unexpected(notZip(name, "truncated central directory"));
  auto var = cur.Take(var_len);
  if (!var) return std::unexpected(var.error());
  e.name.assign(var->substr(0, name_len));
  if (auto err = applyZip64Extra(e, var->substr(name_len, extra_len), name)) return std::unexpected(err);
  setMode(e);
  return e;
}

// Every entry of the directory in its order, and as many as the end record says.
er::Result<std::vector<ZipEntry>> readEntries(ByteSource& src, const std::string& name, const Directory& dir) {
  std::vector<ZipEntry> entries;
  // The count is only a claim: reserve no more than a modest directory needs.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(dir.count, 4096)));
  DirCursor cur(src, name, dir.offset, dir.offset + dir.size);
  while (cur.left() > 0) {
    auto e = readCentralRecord(cur, name);
    if (!e) {
      // A first record out of place may be a self-extractor's: say so rather than "bad signature".
      const auto prefix =
          entries.empty() ? unaccountedPrefix(src, name, dir.offset, dir.size, dir.limit) : std::nullopt;
      if (prefix) {
        return std::unexpected(
            notZip(name, base::Sprintf("%d bytes precede the archive; its offsets do not account for them", *prefix)));
      }
      return std::unexpected(e.error());
    }
    e->index = entries.size();
    entries.push_back(std::move(*e));
  }
  // Writers without ZIP64 records wrap the 16-bit count past 65535 entries.
  const std::uint64_t found = entries.size();
  if (dir.zip64 ? found != dir.count : (found & 0xffff) != dir.count) {
    return std::unexpected(
        notZip(name, base::Sprintf("central directory holds %d entries, the end record says %d", found, dir.count)));
  }
  return entries;
}

}  // namespace

er::Result<std::unique_ptr<ByteSource>> OpenFileSource(const std::string& path) {
  auto f = er::Lift(platform::File::Open(path, platform::File::Mode::Read));
  if (!f) return std::unexpected(f.error());
  auto size = er::Lift(f->Size());
  if (!size) return std::unexpected(size.error());
  return std::make_unique<FileSource>(std::move(*f), *size);
}

std::unique_ptr<ByteSource> MemorySource(std::string data) { return std::make_unique<MemSource>(std::move(data)); }

// ---- ZipReader ----

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

er::Result<ZipReader> ZipReader::Open(const std::string& path) {
  auto src = OpenFileSource(path);
  if (!src) return std::unexpected(src.error());
  return Open(std::move(*src), path);
}

er::Result<ZipReader> ZipReader::Open(std::unique_ptr<ByteSource> source, std::string name) {
  ZipReader r;
  r.source_ = std::move(source);
  r.name_ = std::move(name);
  auto dir = locateDirectory(*r.source_, r.name_);
  if (!dir) return std::unexpected(dir.error());
  r.cd_offset_ = dir->offset;
  auto entries = readEntries(*r.source_, r.name_, *dir);
  if (!entries) return std::unexpected(entries.error());
  r.entries_ = std::move(*entries);
  return r;
}

// ---- EntryReader ----

namespace {
struct InflateEnd {
  void operator()(z_stream* z) const {
    inflateEnd(z);
    delete z;
  }
};
}  // namespace

struct EntryReader::State {
  ByteSource* src = nullptr;
  std::string archive;
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc_want = 0;
  std::uint64_t csize = 0, usize = 0;
  std::uint64_t data_off = 0;
  std::uint64_t consumed = 0;  // compressed bytes read
  std::uint64_t produced = 0;  // uncompressed bytes delivered
  std::uint32_t crc = 0;
  bool done = false;
  er::Error err;
  std::unique_ptr<z_stream, InflateEnd> z;  // never moved once initialised: zlib keeps its address
  std::unique_ptr<char[]> in;

  er::Error fail(er::Error e) {
    err = std::move(e);
    return err;
  }
  // The checks at the end of the data.
  er::Error finish() {
    done = true;
    if (produced != usize) {
      return fail(er::Errorf("zip: entry %q: size mismatch: %d bytes, declared %d", name, produced, usize));
    }
    if (crc != crc_want) {
      return fail(er::Errorf("zip: entry %q: checksum mismatch: CRC-32 %08x, declared %08x", name, crc, crc_want));
    }
    return {};
  }
  er::Result<std::size_t> readStored(char* buf, std::size_t size);
  er::Result<std::size_t> readDeflated(char* buf, std::size_t size);
};

EntryReader::EntryReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

er::Result<std::size_t> EntryReader::State::readStored(char* buf, std::size_t size) {
  const std::uint64_t left = usize - produced;
  if (left == 0) {
    if (auto e = finish()) return std::unexpected(e);
    return 0;
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
  if (auto e = readExact(*src, archive, buf, n, data_off + produced)) return std::unexpected(fail(e));
  crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(buf), n));
  produced += n;
  consumed += n;
  if (produced == usize) {
    if (auto e = finish()) return std::unexpected(e);
  }
  return n;
}

er::Result<std::size_t> EntryReader::State::readDeflated(char* buf, std::size_t size) {
  for (;;) {
    if (z->avail_in == 0 && consumed < csize) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, csize - consumed));
      if (auto e = readExact(*src, archive, in.get(), n, data_off + consumed)) return std::unexpected(fail(e));
      consumed += n;
      z->next_in = reinterpret_cast<Bytef*>(in.get());
      z->avail_in = static_cast<uInt>(n);
    }
    // Room for one byte beyond the declared size at most: that byte proves the
    // entry larger than declared, and inflating stops there.
    const std::uint64_t left = usize - produced;
    std::size_t cap = std::min<std::size_t>(size, std::size_t{1} << 30);
    if (left < cap) cap = static_cast<std::size_t>(left) + 1;
    z->next_out = reinterpret_cast<Bytef*>(buf);
    z->avail_out = static_cast<uInt>(cap);
    const int ret = inflate(z.get(), Z_NO_FLUSH);
    const std::size_t got = cap - z->avail_out;
    if (got > left) {
      return std::unexpected(
          fail(er::Errorf("zip: entry %q: data exceeds its declared size of %d bytes", name, usize)));
    }
    crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(buf), got));
    produced += got;
    if (ret == Z_STREAM_END) {
      if (auto e = finish()) return std::unexpected(e);
      return got;
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return std::unexpected(
          fail(er::Errorf("zip: entry %q: invalid compressed data: %s", name, z->msg ? z->msg : zError(ret))));
    }
    if (got > 0) return got;
    if (z->avail_in == 0 && consumed == csize) {
      return std::unexpected(fail(er::Errorf("zip: entry %q: compressed data is truncated", name)));
    }
  }
}

er::Result<std::size_t> EntryReader::Read(char* buf, std::size_t size) {
  State& s = *s_;
  if (s.err) return std::unexpected(s.err);
  if (s.done || size == 0) return 0;
  return s.method == kMethodStored ? s.readStored(buf, size) : s.readDeflated(buf, size);
}

er::Result<EntryReader> ZipReader::OpenEntry(const ZipEntry& e) {
  auto fail = [&](std::string_view why) { return std::unexpected(er::Errorf("zip: entry %q: %s", e.name, why)); };
  if (e.encrypted()) return fail("encrypted entries are not supported");
  if (e.method != kMethodStored && e.method != kMethodDeflated) {
    return fail(base::Sprintf("unsupported compression method %d", e.method));
  }
  if (e.method == kMethodStored && e.compressed_size != e.uncompressed_size) {
    return fail("stored entry with differing compressed and uncompressed sizes");
  }
  // Entry data lies between the start of the file and the central directory
  // (cd_offset_ <= the file size was checked when the archive was opened).
  const std::uint64_t lho = e.local_header_offset;
  if (lho > cd_offset_ || cd_offset_ - lho < kLocalLen) return fail("local header lies outside the entry data area");
  char h[kLocalLen];
  if (auto err = readExact(*source_, name_, h, sizeof h, lho)) return std::unexpected(err);
  if (le32(h) != kSigLocal) return fail("bad local header signature");
  // The local sizes may be zero (data descriptor); the central directory's count.
  const std::uint64_t var_len = std::uint64_t{le16(h + 26)} + le16(h + 28);
  if (var_len > cd_offset_ - lho - kLocalLen) return fail("local header runs into the central directory");
  const std::uint64_t data_off = lho + kLocalLen + var_len;
  if (e.compressed_size > cd_offset_ - data_off) return fail("data runs past the start of the central directory");

  auto s = std::make_unique<EntryReader::State>();
  s->src = source_.get();
  s->archive = name_;
  s->name = e.name;
  s->method = e.method;
  s->crc_want = e.crc32;
  s->csize = e.compressed_size;
  s->usize = e.uncompressed_size;
  s->data_off = data_off;
  if (e.method == kMethodDeflated) {
    auto z = std::unique_ptr<z_stream, InflateEnd>(new z_stream{});
    // Raw deflate: zip entries carry no zlib header.
    if (inflateInit2(z.get(), -MAX_WBITS) != Z_OK) {
      delete z.release();
      return fail("cannot start inflating");
    }
    s->z = std::move(z);
    s->in = std::make_unique<char[]>(kChunk);
  }
  return EntryReader(std::move(s));
}

er::Error ZipReader::Extract(const ZipEntry& entry, const std::function<er::Error(std::string_view chunk)>& sink) {
  auto r = OpenEntry(entry);
  if (!r) return r.error();
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = r->Read(buf.get(), kChunk);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (auto err = sink(std::string_view(buf.get(), *n))) return err;
  }
}

}  // namespace desktop::zip
