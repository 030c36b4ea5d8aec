// A small zip archive reader over zlib: the central directory (ZIP64 included),
// stored and deflated entries, CRC-32 and size checks.
//
// Nothing in an archive is trusted: every offset and size is checked against the
// archive's size before it is used, an entry's data must lie before the central
// directory, and an entry never yields more bytes than its declared uncompressed
// size (decompression stops at the first byte beyond it). Memory use is bounded
// by fixed 64 KiB buffers, whatever the sizes an archive declares.
//
// Names are reported as stored. Entries flagged as UTF-8 (general-purpose bit 11)
// are UTF-8 by definition; for the others the bytes are passed on unchanged (no
// CP437 conversion), which is what every current zip tool writes anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "er/er.h"

namespace desktop::zip {

// POSIX file-type bits as they appear in ZipEntry::mode (spelled out here because
// the Windows build has no <sys/stat.h> values for links).
inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeDir = 0040000;
inline constexpr std::uint32_t kTypeRegular = 0100000;
inline constexpr std::uint32_t kTypeSymlink = 0120000;

// Compression methods the reader can decode.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflated = 8;

// General-purpose flag bits.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

// Random-access bytes of an archive. Size() is fixed for the life of the source.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads up to size bytes at offset; fewer only at the end of the data.
  [[nodiscard]] virtual er::Result<std::size_t> ReadAt(char* buf, std::size_t size, std::uint64_t offset) = 0;
};

// The archive file at path, opened for reading. Open errors are the file system's.
[[nodiscard]] er::Result<std::unique_ptr<ByteSource>> OpenFileSource(const std::string& path);
// An archive held in memory (tests, fuzzing).
std::unique_ptr<ByteSource> MemorySource(std::string data);

// One entry of the central directory.
struct ZipEntry {
  std::string name;                   // as stored; '/' separates elements
  std::uint16_t version_made_by = 0;  // high byte: creator system (0 DOS, 3 Unix, 10 NTFS, 19 macOS)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attrs = 0;
  // POSIX mode with file-type bits. Unix creators: external_attrs >> 16. Others (and
  // Unix entries with no mode recorded): 0666 for files and 0777 for directories,
  // without the write bits when the DOS read-only attribute is set.
  std::uint32_t mode = 0;
  bool is_dir = false;      // a directory type, the DOS directory attribute or a name ending in '/' or '\\'
  bool is_symlink = false;  // Unix link type; its data is the link's target text
  std::size_t index = 0;    // position in the central directory

  bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
  bool utf8_name() const { return (flags & kFlagUtf8) != 0; }
  // The permission bits (no file type).
  std::uint32_t perm() const { return mode & 07777; }
};

// Reads one entry's data in order. Read returns 0 once all data was delivered and
// the size and CRC-32 matched; the first error is returned again by later calls.
// The reader that opened it must outlive it.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Reads up to size bytes of decompressed data; 0 at the end (or when size is 0).
  [[nodiscard]] er::Result<std::size_t> Read(char* buf, std::size_t size);

 private:
  struct State;
  explicit EntryReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  friend class ZipReader;
};

class ZipReader {
 public:
  // Opens the archive file at path and reads its central directory.
  [[nodiscard]] static er::Result<ZipReader> Open(const std::string& path);
  // Reads the central directory of source; name labels the archive in error texts.
  [[nodiscard]] static er::Result<ZipReader> Open(std::unique_ptr<ByteSource> source, std::string name);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The entries in central-directory order.
  const std::vector<ZipEntry>& Entries() const { return entries_; }

  // Opens an entry's data for reading. Fails, naming the entry, for encrypted
  // entries, unsupported methods and a local header or data range that does not
  // fit the archive.
  [[nodiscard]] er::Result<EntryReader> OpenEntry(const ZipEntry& entry);

  // Passes all of an entry's data to sink in chunks of at most 64 KiB. Errors of
  // the sink are returned unchanged; data errors (CRC-32, size) come at the end.
  [[nodiscard]] er::Error Extract(const ZipEntry& entry, const std::function<er::Error(std::string_view chunk)>& sink);

 private:
  ZipReader() = default;
  std::unique_ptr<ByteSource> source_;
  std::string name_;
  std::uint64_t cd_offset_ = 0;  // entry data must end here
  std::vector<ZipEntry> entries_;
};

}  // namespace desktop::zip
