// The zip builder of the unit tests and fuzz targets, byte by byte, so that it can also lie: it builds well-formed
// archives (stored or deflated entries, data descriptors, ZIP64 records, any names and external attributes) and, on
// request, archives whose central directory or end record misstates checksums, sizes, offsets or counts.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ktest {

inline constexpr std::uint8_t kCreatorDos = 0;
inline constexpr std::uint8_t kCreatorUnix = 3;
inline constexpr std::uint8_t kCreatorNtfs = 10;

inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

// External attributes of a Unix entry with the given mode (type bits included).
constexpr std::uint32_t UnixAttrs(std::uint32_t mode) { return mode << 16; }

struct ZipItem {
  std::string name{};
  std::string data{};        // the uncompressed content
  std::uint16_t method = 8;  // 0 stores, 8 deflates; any other value stores data as it is
  std::uint16_t flags = 0;   // kFlagDataDescriptor also writes the descriptor after the data
  std::uint8_t creator = kCreatorUnix;
  std::uint32_t external_attrs = 0;
  bool zip64 = false;                // sizes and offset in ZIP64 extra fields
  std::optional<std::string> raw{};  // the entry's data bytes verbatim, instead of compressing data

  // Central-directory lies.
  std::optional<std::uint32_t> crc{};
  std::optional<std::uint64_t> uncompressed_size{}, compressed_size{}, local_header_offset{};
  // The central directory's extra field verbatim, instead of the one zip64 writes (a
  // ZIP64 field that is too short, runs past the record or is missing).
  std::optional<std::string> central_extra{};
};

struct ZipOptions {
  bool zip64_end = false;  // ZIP64 end record and locator; the 32-bit fields saturated
  std::string comment{};
  // End-record lies.
  std::optional<std::uint64_t> cd_offset{}, cd_size{}, count{};
};

// Raw deflate (no zlib header), as zip entries hold it.
inline std::string Deflate(std::string_view data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::uint32_t Crc32(std::string_view data) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

namespace detail {
inline void put16(std::string& s, std::uint64_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint64_t v) {
  put16(s, v & 0xffff);
  put16(s, (v >> 16) & 0xffff);
}
inline void put64(std::string& s, std::uint64_t v) {
  put32(s, v & 0xffffffff);
  put32(s, v >> 32);
}
inline std::uint64_t sat32(std::uint64_t v) { return v > 0xfffffffe ? 0xffffffff : v; }
}  // namespace detail

inline std::string BuildZip(const std::vector<ZipItem>& entries, const ZipOptions& opt = {}) {
  using namespace detail;
  std::string out, cd;
  for (const ZipItem& e : entries) {
    const std::string data = e.raw ? *e.raw : (e.method == 8 ? Deflate(e.data) : e.data);
    const std::uint32_t crc = Crc32(e.data);
    const std::uint64_t offset = out.size();
    const bool desc = (e.flags & kFlagDataDescriptor) != 0;
    const std::uint16_t version = e.zip64 ? 45 : 20;

    // Local header: with a data descriptor the CRC and sizes come after the data.
    std::string local_extra;
    if (e.zip64) {
      put16(local_extra, 1);
      put16(local_extra, 16);
      put64(local_extra, desc ? 0 : e.data.size());
      put64(local_extra, desc ? 0 : data.size());
    }
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, 0);  // time, date
    put32(out, desc ? 0 : crc);
    put32(out, e.zip64 ? 0xffffffff : (desc ? 0 : data.size()));
    put32(out, e.zip64 ? 0xffffffff : (desc ? 0 : e.data.size()));
    put16(out, e.name.size());
    put16(out, local_extra.size());
    out += e.name;
    out += local_extra;
    out += data;
    if (desc) {
      put32(out, 0x08074b50);
      put32(out, crc);
      if (e.zip64) {
        put64(out, data.size());
        put64(out, e.data.size());
      } else {
        put32(out, data.size());
        put32(out, e.data.size());
      }
    }

    const std::uint64_t usize = e.uncompressed_size.value_or(e.data.size());
    const std::uint64_t csize = e.compressed_size.value_or(data.size());
    const std::uint64_t lho = e.local_header_offset.value_or(offset);
    std::string extra;
    if (e.central_extra) {
      extra = *e.central_extra;
    } else if (e.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, usize);
      put64(extra, csize);
      put64(extra, lho);
    }
    put32(cd, 0x02014b50);
    put16(cd, (std::uint16_t{e.creator} << 8) | 63);
    put16(cd, version);
    put16(cd, e.flags);
    put16(cd, e.method);
    put32(cd, 0);
    put32(cd, e.crc.value_or(crc));
    put32(cd, e.zip64 ? 0xffffffff : sat32(csize));
    put32(cd, e.zip64 ? 0xffffffff : sat32(usize));
    put16(cd, e.name.size());
    put16(cd, extra.size());
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, e.external_attrs);
    put32(cd, e.zip64 ? 0xffffffff : sat32(lho));
    cd += e.name;
    cd += extra;
  }

  const std::uint64_t cd_offset = opt.cd_offset.value_or(out.size());
  const std::uint64_t cd_size = opt.cd_size.value_or(cd.size());
  const std::uint64_t count = opt.count.value_or(entries.size());
  out += cd;
  if (opt.zip64_end) {
    const std::uint64_t rec = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, rec);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put32(out, 0);  // disk numbers
  put16(out, opt.zip64_end ? 0xffff : count & 0xffff);
  put16(out, opt.zip64_end ? 0xffff : count & 0xffff);
  put32(out, opt.zip64_end ? 0xffffffff : sat32(cd_size));
  put32(out, opt.zip64_end ? 0xffffffff : sat32(cd_offset));
  put16(out, opt.comment.size());
  out += opt.comment;
  return out;
}

// A raw deflate stream of mib MiB of zeros: one fully flushed block repeated, then an
// empty final stored block, so it costs about 1 KiB per MiB to build (a bomb, cheaply).
inline std::string ZeroStream(int mib) {
  std::string zeros(1 << 20, '\0');
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string block(deflateBound(&z, zeros.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  const int rc = deflate(&z, Z_FULL_FLUSH);
  block.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_OK) throw std::runtime_error("deflate failed");
  std::string s;
  for (int i = 0; i < mib; ++i) s += block;
  return s + std::string("\x01\x00\x00\xff\xff", 5);
}

}  // namespace ktest
