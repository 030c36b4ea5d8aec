// Delta packages, for the module, its tests, benchmarks and fuzz targets: filling a staging
// directory from a package and the installed version it starts from, instead of unpacking the full
// archive (a release that changed little costs little to download), and the pieces of that which
// the tests and fuzz targets use on their own: the listing (delta.json) and the patch applier. The
// format is described in docs/ARCHITECTURE.md ("Delta packages"); korvex-release delta writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/archive/zip_reader_internal.h"
#include "er/er.h"

namespace desktop {

// What the updater knows before it opens a package.
struct DeltaExpectation {
  std::string from;    // the version installed now, which the package must start from
  std::string sha256;  // the full archive's Sha256 from the manifest (any case, blanks around it ignored)
};

// Writes the tree of the full archive that the package at packagePath stands for into staging
// (created when missing; the caller clears it first), taking unchanged and patched files from
// baseDir, the installed version directory. Checked on the way: the package's listing and entries
// (below), that it starts from want.from and stands for the archive want.sha256, each base file it
// uses against its size and SHA-256 before use, each result file's size and SHA-256, and at the end
// that staging holds exactly the listed files and directories. Before anything is written, the
// listed files' sizes added up must fit the free space of staging's volume ("delta: the package
// makes files of N MB, but its volume has M MB free"). Nothing is written outside staging,
// and baseDir is only read. Files are durable when this returns, as after unzipSafe. Errors are
// plain messages saying why the package was refused, or the file system's and the zip reader's
// errors, wrapped; staging may then hold part of the result, and the caller removes it. Nothing is
// logged.
er::Error ApplyDelta(const std::string& packagePath, const std::string& baseDir, const std::string& staging,
                     const DeltaExpectation& want);

}  // namespace desktop

namespace desktop::delta {

// korvex-delta-1: a patch is three entries per file with 24-byte control records;
// korvex-delta-2: the patched files share five entries, their control values as varints, and the new
// files share one. The tool writes the second; a shell reads both.
inline constexpr std::string_view kFormat = "korvex-delta-1";
inline constexpr std::string_view kFormat2 = "korvex-delta-2";
inline constexpr std::string_view kListingName = "delta.json";
// A listing grows with the number of files, not their sizes: 16 MiB names some 60,000 files.
inline constexpr std::uint64_t kMaxListingBytes = 16u << 20;

// Where a result file's bytes come from.
enum class Op {
  Unchanged,  // the base file Base, whose SHA-256 and size are the file's own
  Patched,    // a patch against the base file Base, which must have BaseSize and BaseSha256
  New,        // the package's entry new/<index>
};

struct FileRecord {
  std::string path;  // in the result: elements joined by '/' (see ParseListing)
  std::uint64_t size = 0;
  std::string sha256;      // 64 lower-case hexadecimal digits
  std::uint32_t mode = 0;  // permission bits, as unpacking the full archive would give them
  Op op = Op::New;
  std::string base;            // Unchanged, Patched: a path in the base version directory
  std::uint64_t baseSize = 0;  // Patched
  std::string baseSha256;      // Patched
};

struct Listing {
  int format = 1;      // 1 or 2, from Format
  std::string from;    // the version the package starts from
  std::string sha256;  // the full archive the package stands for
  std::uint64_t size = 0;
  std::vector<std::string> dirs;  // the result's empty directories
  std::vector<FileRecord> files;  // every file of the result
};

// The package entries that hold a file's data, by its index in Listing::files: "new/<index>", and
// "patch/<index>/control", ".../diff", ".../extra" (korvex-delta-1).
std::string NewEntryName(std::size_t index);
std::string PatchEntryName(std::size_t index, std::string_view stream);
// korvex-delta-2's entries: "new" holds the new files' bytes one after the other in listing order;
// the patched files, in listing order, share "patch/seek", "patch/add", "patch/copy", "patch/diff"
// and "patch/extra".
inline constexpr std::string_view kNewEntry = "new";
inline constexpr std::string_view kCompactStreams[] = {"seek", "add", "copy", "diff", "extra"};
std::string CompactEntryName(std::string_view stream);

// Reads a listing strictly: exactly the keys of the format, each of its type, no key twice, sizes
// as whole numbers, digests as 64 lower-case hexadecimal digits. Every path is canonical (elements
// joined by '/', none empty, "." or "..", none holding '\', ':' or a control character, the first
// not starting with ".."), so it lands where unpacking would put it; no two paths of the result are
// equal ignoring letter case, no file lies below another file, and a listed directory is empty.
// The errors say what is wrong, and where.
[[nodiscard]] er::Result<Listing> ParseListing(std::string_view text);

// Bytes read in order: a package entry, or memory in the tests.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to size bytes; 0 only at the end (an entry's checks have passed by then).
  [[nodiscard]] virtual er::Result<std::size_t> Read(char* buf, std::size_t size) = 0;
};

struct PatchStreams {
  Stream& control;
  Stream& diff;
  Stream& extra;
};

// The largest chunk a patch passes to its sink, and the window through which it reads the base.
inline constexpr std::size_t kPatchChunk = 256 * 1024;

// Rebuilds a file of exactly newSize bytes from base and a patch, passing it to sink in order, in
// chunks of at most kPatchChunk. The control stream is a series of 24-byte records: seek (two's
// complement), add and copy (unsigned), each 64 bits little-endian. A record moves the position in
// the base (0 at the start) by seek, then writes add bytes, each the sum modulo 256 of the base
// byte at the position and the next diff byte, advancing the position, then copy bytes taken from
// the extra stream. Refused: a record that seeks outside the base, reads past its end, writes
// nothing or writes past newSize; streams that end early, or hold anything once the file is
// complete. Memory stays at a few fixed buffers, whatever the sizes. Sink errors are returned
// unchanged.
[[nodiscard]] er::Error ApplyPatch(zip::ByteSource& base, const PatchStreams& patch, std::uint64_t newSize,
                                   const std::function<er::Error(std::string_view chunk)>& sink);

class BufferedStream;

// korvex-delta-2's patch streams, which the patched files of a package read one after the other.
struct CompactStreams {
  Stream& seek;
  Stream& add;
  Stream& copy;
  Stream& diff;
  Stream& extra;
};

// Applies korvex-delta-2 patches: the records of ApplyPatch with each value a varint (seven bits a
// byte from the low end, the top bit set on all but the last, at most 64 bits) in a stream of its
// own, seek zigzag-coded (0, -1, 1, -2 as 0, 1, 2, 3). Apply rebuilds one file as ApplyPatch does
// and under the same refusals, reading on where the previous file left off; Finish refuses streams
// that hold more than the files needed. Memory stays at a few fixed buffers.
class CompactPatcher {
 public:
  explicit CompactPatcher(const CompactStreams& streams);
  ~CompactPatcher();
  CompactPatcher(const CompactPatcher&) = delete;
  CompactPatcher& operator=(const CompactPatcher&) = delete;

  [[nodiscard]] er::Error Apply(zip::ByteSource& base, std::uint64_t newSize,
                                const std::function<er::Error(std::string_view chunk)>& sink);
  [[nodiscard]] er::Error Finish();

 private:
  std::unique_ptr<BufferedStream> seek_, add_, copy_, diff_, extra_;
};

}  // namespace desktop::delta
