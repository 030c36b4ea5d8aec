/*
 * Exercises the ZIP reader from opening an archive and listing its entries to extracting their
 * data. Most archives are built in memory by a test writer whose fields can be overridden one at a
 * time, so that a header lies about a single size, offset or checksum; a few are real Info-ZIP
 * output. Data goes to a sink through Extract or is pulled in pieces through OpenEntry and Read.
 * The tests also fix when an error appears: while opening the archive, while opening an entry, or
 * while reading its data.
 */
#include "desktop/archive/zip_reader_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "error_matchers.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

using ktest::FailsWith;
using ktest::Succeeded;

using desktop::zip::ByteSource;
using desktop::zip::MemorySource;
using desktop::zip::ZipEntry;
using desktop::zip::ZipReader;
using ktest::UnixAttrs;
using ktest::ZipItem;

// The name given here is what the reader puts into its messages; RejectsMalformedArchives looks
// for "zip: test.zip: " in them.
er::Result<ZipReader> openBytes(std::string bytes) {
  return ZipReader::Open(MemorySource(std::move(bytes)), "test.zip");
}

// All of an entry's data, or the error.
er::Result<std::string> readAll(ZipReader& r, const ZipEntry& e) {
  // Chunks gathered before a failure are dropped, so a caller gets either the complete data or the
  // error.
  std::string out;
  auto err = r.Extract(e, [&](std::string_view chunk) {
    out += chunk;
    return er::Error();
  });
  if (err) return std::unexpected(err);
  return out;
}

std::string fromHex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so "504b" becomes the bytes 0x50 and 0x4b. The bound i + 1 ignores
  // an odd digit at the end.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Bytes that deflate poorly, so compressed data spans several input chunks.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes each run produce the same
    // bytes. The top byte is used because the low bits of such a generator repeat after short
    // periods.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Counts the bytes the reader takes from the archive.
class CountingSource final : public ByteSource {
 public:
  // The counter is held by reference because the reader takes ownership of the source, and the
  // test still has to read and reset the count. The counter must therefore outlive the reader.
  CountingSource(std::string data, std::uint64_t& count) : inner_(MemorySource(std::move(data))), count_(count) {}
  std::uint64_t Size() const override { return inner_->Size(); }
  er::Result<std::size_t> ReadAt(char* buf, std::size_t size, std::uint64_t offset) override {
    auto n = inner_->ReadAt(buf, size, offset);
    // Adds the bytes really delivered, not those requested, and nothing for a failed read.
    if (n) count_ += *n;
    return n;
  }

 private:
  std::unique_ptr<ByteSource> inner_;
  std::uint64_t& count_;
};

TEST(DesktopZipReader, ListsAndReadsStoredAndDeflatedEntries) {
  std::vector<ZipItem> entries = {
      {.name = "empty.txt", .data = "", .method = 0},
      {.name = "empty-deflated.txt", .data = ""},
      {.name = "stored.txt", .data = "plain text", .method = 0},
      {.name = "deflated.txt", .data = std::string(5000, 'a') + "tail"},
      {.name = "dir/", .data = "", .method = 0},
      {.name = "dir/noise.bin", .data = noise(300 * 1024)},  // several 64 KiB chunks in and out
      {.name = "dir/stored-big.bin", .data = noise(200 * 1024), .method = 0},
      {.name = "descriptor.txt", .data = "sizes after the data", .flags = ktest::kFlagDataDescriptor},
      {.name = "descriptor-stored.txt",
       .data = "stored, sizes after",
       .method = 0,
       .flags = ktest::kFlagDataDescriptor},
      {.name = "\xe6\x95\xb0\xe6\x8d\xae/\xe6\x96\x87\xe4\xbb\xb6.txt",
       .data = "utf-8 name",
       .flags = ktest::kFlagUtf8},
      {.name = "caf\xe9.txt", .data = "name bytes kept as stored"},
  };
  auto r = openBytes(ktest::BuildZip(entries, {.comment = "archive comment"}));
  ASSERT_THAT(r, Succeeded());
  ASSERT_EQ(r->Entries().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = r->Entries()[i];
    SCOPED_TRACE(entries[i].name);
    // Names are compared byte for byte. The entry with the byte 0xe9 is not valid UTF-8 and
    // carries no UTF-8 flag, yet its name must come back unconverted.
    EXPECT_EQ(e.name, entries[i].name);
    EXPECT_EQ(e.index, i);
    EXPECT_EQ(e.method, entries[i].method);
    EXPECT_EQ(e.uncompressed_size, entries[i].data.size());
    EXPECT_EQ(e.crc32, ktest::Crc32(entries[i].data));
    EXPECT_EQ(e.is_dir, entries[i].name.ends_with('/'));
    EXPECT_EQ(e.utf8_name(), (entries[i].flags & ktest::kFlagUtf8) != 0);
    // Tracks the biggest piece handed to the sink. The 300 KiB and 200 KiB entries would exceed
    // the 64 KiB limit below if the reader passed on their data in one go.
    std::size_t largest = 0;
    std::string got;
    auto err = r->Extract(e, [&](std::string_view chunk) {
      largest = std::max(largest, chunk.size());
      got += chunk;
      return er::Error();
    });
    ASSERT_THAT(err, Succeeded());
    // Compares inside EXPECT_TRUE so that a mismatch prints the length instead of hundreds of
    // kilobytes of binary data.
    EXPECT_TRUE(got == entries[i].data) << "content differs, " << got.size() << " bytes";
    EXPECT_LE(largest, 64u * 1024);
  }
}

TEST(DesktopZipReader, EntryReaderDeliversTheSameBytesThroughTinyBuffers) {
  // These 76000 bytes exceed 64 KiB, so the reader has to refill its buffers midway, and the text
  // mixes runs that compress well with a part that does not.
  const std::string text = std::string(3000, 'x') + noise(70000) + std::string(3000, 'y');
  for (std::uint16_t method : {0, 8}) {
    SCOPED_TRACE(method);
    auto r = openBytes(ktest::BuildZip({{.name = "f", .data = text, .method = method}}));
    ASSERT_THAT(r, Succeeded());
    auto in = r->OpenEntry(r->Entries()[0]);
    ASSERT_THAT(in, Succeeded());
    std::string got;
    char buf[7];
    // The request size cycles through 1, 2, up to 7 and back to 1, since 7 % 7 + 1 is 1. It never
    // exceeds the buffer, and the changing sizes move the read boundaries across the data.
    for (std::size_t step = 1;; step = step % 7 + 1) {
      auto n = in->Read(buf, step);
      ASSERT_THAT(n, Succeeded());
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got == text) << got.size() << " bytes";
    // Reading past the end must keep returning zero bytes rather than an error, so a caller may
    // safely ask once more.
    auto again = in->Read(buf, sizeof buf);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
  }
}

TEST(DesktopZipReader, ReadsZip64Archives) {
  // Entries with ZIP64 fields stand next to one without, so the reader has to decide for each
  // entry where its sizes come from, whatever the form of the end record.
  std::vector<ZipItem> entries = {
      {.name = "a.txt", .data = "zip64 deflated", .zip64 = true},
      {.name = "b.txt", .data = "zip64 stored", .method = 0, .zip64 = true},
      {.name = "c.txt", .data = "zip64 with descriptor", .flags = ktest::kFlagDataDescriptor, .zip64 = true},
      {.name = "plain.txt", .data = "no extra field"},
  };
  auto r = openBytes(ktest::BuildZip(entries, {.zip64_end = true}));
  ASSERT_THAT(r, Succeeded());
  ASSERT_EQ(r->Entries().size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    auto data = readAll(*r, r->Entries()[i]);
    ASSERT_THAT(data, Succeeded());
    EXPECT_EQ(*data, entries[i].data);
  }
}

// Archives written by Info-ZIP's zip 3.0: `zip -y -n .bin` with a directory, a
// deflated file, a read-only stored file and a symbolic link; `zip - file | cat`
// (data descriptor); and `zip -fz - -` from a pipe (ZIP64, entry "-" of FIFO type).
constexpr const char* kInfoZipHex =
    "504b03040a000000000077548f5d00000000000000000000000002000000642f504b030414000000080077548f5d526a"
    "87c41c000000d00700000b000000642f68656c6c6f2e747874cb48cdc9c957a8ca2ce0ca18658db24659a3ac51d6286b"
    "9435445900504b03040a000000000077548f5dae05697a090000000900000005000000622e62696e7261770062797465"
    "73504b03040a000000000077548f5d1ed6b5c10b0000000b000000040000006c696e6b642f68656c6c6f2e747874504b"
    "01021e030a000000000077548f5d000000000000000000000000020000000000000000001000ed4100000000642f504b"
    "01021e0314000000080077548f5d526a87c41c000000d00700000b0000000000000001000000a48120000000642f6865"
    "6c6c6f2e747874504b01021e030a000000000077548f5dae05697a090000000900000005000000000000000000010024"
    "8165000000622e62696e504b01021e030a000000000077548f5d1ed6b5c10b0000000b00000004000000000000000000"
    "0000ffa1910000006c696e6b504b05060000000004000400ce000000be0000000000";
constexpr const char* kInfoZipDescriptorHex =
    "504b030414000800080077548f5d0000000000000000d00700000b000000642f68656c6c6f2e747874cb48cdc9c957a8"
    "ca2ce0ca18658db24659a3ac51d6286b9435445900504b0708526a87c41c000000d0070000504b01021e031400080008"
    "0077548f5d526a87c41c000000d00700000b0000000000000001000000a48100000000642f68656c6c6f2e747874504b"
    "0506000000000100010039000000550000000000";
constexpr const char* kInfoZipZip64Hex =
    "504b03042d00000000007a548f5d59f8d95bffffffffffffffff010014002d0100100019000000000000001900000000"
    "00000073747265616d656420646174612066726f6d20737464696e0a504b01021e032d00000000007a548f5d59f8d95b"
    "19000000ffffffff01000c0000000000010000008011000000002d010008001900000000000000504b06062c00000000"
    "0000001e032d000000000000000000010000000000000001000000000000003b000000000000004c0000000000000050"
    "4b060700000000870000000000000001000000504b050600000000010001003b000000ffffffff0000";

TEST(DesktopZipReader, ReadsArchivesOfInfoZip) {
  std::string hello;
  // Ten bytes repeated 200 times give the 2000 bytes of d/hello.txt in two of the archives.
  for (int i = 0; i < 200; ++i) hello += "hello zip\n";
  struct Want {
    std::string name;
    // Full Unix mode in octal, file type and permissions together: 0100644 is a regular file
    // (0100000) with permissions 0644, and 010600 is a FIFO (010000) with 0600.
    std::uint32_t mode;
    // The expected value for b.bin is built with an explicit length of 9, because a plain literal
    // would end at its zero byte.
    std::string data;
  };
  struct Case {
    const char* hex;
    std::vector<Want> want;
  } cases[] = {
      {kInfoZipHex,
       {{"d/", 040755, ""},
        {"d/hello.txt", 0100644, hello},
        {"b.bin", 0100444, std::string("raw\0bytes", 9)},
        {"link", 0120777, "d/hello.txt"}}},
      {kInfoZipDescriptorHex, {{"d/hello.txt", 0100644, hello}}},
      {kInfoZipZip64Hex, {{"-", 010600, "streamed data from stdin\n"}}},
  };
  for (const Case& c : cases) {
    auto r = openBytes(fromHex(c.hex));
    ASSERT_THAT(r, Succeeded());
    ASSERT_EQ(r->Entries().size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const ZipEntry& e = r->Entries()[i];
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.name, c.want[i].name);
      EXPECT_EQ(e.mode, c.want[i].mode);
      // Masking with 0170000 leaves the file type. For the FIFO the result is 010000, so it must
      // be reported neither as a directory nor as a symbolic link, while its data is still
      // readable.
      EXPECT_EQ(e.is_dir, (c.want[i].mode & 0170000) == 040000);
      EXPECT_EQ(e.is_symlink, (c.want[i].mode & 0170000) == 0120000);
      auto data = readAll(*r, e);
      ASSERT_THAT(data, Succeeded());
      EXPECT_EQ(*data, c.want[i].data);
    }
  }
}

TEST(DesktopZipReader, FindsTheEndRecordBehindTheLongestComment) {
  // A comment's length is a 16-bit field, so 0xffff is its maximum. The end record then starts
  // 65535 + 22 = 65557 bytes before the end of the file, the furthest back the search has to
  // reach.
  auto r = openBytes(ktest::BuildZip({{.name = "a", .data = "x"}}, {.comment = std::string(0xffff, 'c')}));
  ASSERT_THAT(r, Succeeded());
  ASSERT_EQ(r->Entries().size(), 1u);
  auto data = readAll(*r, r->Entries()[0]);
  ASSERT_THAT(data, Succeeded());
  EXPECT_EQ(*data, "x");
}

TEST(DesktopZipReader, EveryTruncationOfAnArchiveFailsToOpen) {
  const std::string zip =
      ktest::BuildZip({{.name = "a.txt", .data = "first"}, {.name = "b.txt", .data = "second", .method = 0}});
  // Covers each proper prefix, from the empty file to one missing a single byte. Without a comment
  // the 22-byte end record closes the archive, so even the shortest cut damages it.
  for (std::size_t n = 0; n < zip.size(); ++n) {
    auto r = openBytes(zip.substr(0, n));
    EXPECT_FALSE(r) << "prefix of " << n << " bytes opened";
  }
}

TEST(DesktopZipReader, RejectsMalformedArchives) {
  const std::vector<ZipItem> two = {{.name = "a.txt", .data = "first"}, {.name = "b.txt", .data = "second"}};
  // With no comment, the last two bytes are the comment length. The case that replaces them with 5
  // claims a comment the file does not contain.
  const std::string good = ktest::BuildZip(two);
  const std::string good64 = ktest::BuildZip(two, {.zip64_end = true});
  // Offsets of the ZIP64 records from the end: end record 22, locator 20, ZIP64 end record 56.
  auto patched = [](std::string s, std::size_t from_end, std::string_view bytes) {
    // Overwrites bytes in place, so the length and the other offsets stay as they were. The
    // locator case starts 22 + 20 - 8 = 34 bytes from the end, behind the locator's signature and
    // disk number, and sets the little-endian offset of the ZIP64 end record to 2^40.
    s.replace(s.size() - from_end, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char* what;
    // Each central header takes 46 + 5 = 51 bytes, 102 for both. A directory size of 60 thus ends
    // 9 bytes into the second header, and a count of 5 would need at least 5 * 46 = 230 bytes.
    std::string zip;
    const char* want;
  } cases[] = {
      {"empty file", "", "too short"},
      {"text", std::string(100, 't'), "no end of central directory record"},
      {"comment longer than the file", good.substr(0, good.size() - 2) + std::string("\x05\x00", 2),
       "no end of central directory record"},
      {"leading bytes cut off", good.substr(10), "central directory lies outside the file"},
      {"directory offset past the end", ktest::BuildZip(two, {.cd_offset = 1ull << 40}),
       "central directory lies outside the file"},
      {"directory size past the end", ktest::BuildZip(two, {.cd_size = 5000}),
       "central directory lies outside the file"},
      {"directory offset at the first local header", ktest::BuildZip(two, {.cd_offset = 0}),
       "bad central directory signature"},
      {"directory size cut inside an entry", ktest::BuildZip(two, {.cd_size = 60, .count = 1}),
       "truncated central directory"},
      {"more entries than fit", ktest::BuildZip(two, {.count = 5}), "too small for its entry count"},
      {"fewer entries than present", ktest::BuildZip(two, {.count = 1}), "holds 2 entries, the end record says 1"},
      {"ZIP64 directory offset past the end", ktest::BuildZip(two, {.zip64_end = true, .cd_offset = 1ull << 40}),
       "central directory lies outside the file"},
      {"ZIP64 locator past the end", patched(good64, 22 + 20 - 8, std::string("\0\0\0\0\0\1\0\0", 8)),
       "ZIP64 end record lies outside the file"},
      {"ZIP64 end record signature", patched(good64, 22 + 20 + 56, "PK\x06\x05"), "bad ZIP64 end record signature"},
      // A program in front of an archive whose offsets still count from the archive's own start.
      {"unaccounted leading bytes", std::string(1000, 'M') + good,
       "1000 bytes precede the archive; its offsets do not account for them"},
      {"unaccounted leading bytes, one entry", "MZ" + ktest::BuildZip({{.name = "a", .data = "x"}}),
       "2 bytes precede the archive; its offsets do not account for them"},
      {"saturated size without ZIP64 field",
       ktest::BuildZip({{.name = "a", .data = "x", .uncompressed_size = 0xffffffff}}),
       "entry \"a\" lacks its ZIP64 sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = openBytes(c.zip);
    ASSERT_FALSE(r) << "opened";
    // All failures on opening share this beginning, which names the archive; the case's own text
    // is checked separately as a part of the message.
    EXPECT_NE(r.error().Text().find("zip: test.zip: not a valid zip file: "), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

TEST(DesktopZipReader, LeadingBytesThatTheOffsetsCountAreRead) {
  // A self-extracting archive whose offsets were adjusted (zip -A) is an ordinary archive.
  const std::string prefix(3000, 'M');
  const std::vector<ZipItem> two = {{.name = "a.txt", .data = "first"}, {.name = "b.txt", .data = "second"}};
  std::string zip = ktest::BuildZip(two);
  // Steps back over the 22-byte end record and two central headers of 46 bytes plus a 5-byte name.
  // What remains is the directory's offset before the prefix is added.
  const std::size_t cd = zip.size() - 22 - 2 * (46 + 5);
  std::vector<ZipItem> shifted = two;
  // The second local header follows the first one's 30 fixed bytes, its 5-byte name and its
  // compressed data, all moved by the 3000 bytes of prefix. Leaving out the prefix in any offset
  // would make the archive contradict itself.
  shifted[1].local_header_offset = 30 + 5 + ktest::Deflate("first").size() + prefix.size();
  shifted[0].local_header_offset = prefix.size();
  auto r = openBytes(prefix + ktest::BuildZip(shifted, {.cd_offset = cd + prefix.size()}));
  ASSERT_THAT(r, Succeeded());
  ASSERT_EQ(r->Entries().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto data = readAll(*r, r->Entries()[i]);
    ASSERT_THAT(data, Succeeded());
    EXPECT_EQ(*data, two[i].data);
  }
}

TEST(DesktopZipReader, EntryErrorsNameTheEntryAndLeaveTheListingIntact) {
  const std::string text = "some text that deflates: " + std::string(200, 'z');
  const std::string deflated = ktest::Deflate(text);
  // The broken entry "x" comes second, so its data ends where the central directory begins.
  const std::uint64_t x_offset = 30 + 6 + ktest::Deflate("fine").size();
  // Adds the broken entry's 30-byte header, one-byte name "x" and compressed data to its start. A
  // compressed size one larger than the truth therefore ends one byte inside the directory. This
  // holds for the deflated cases, since stored text has another length.
  const std::uint64_t cd_offset = x_offset + 30 + 1 + deflated.size();
  // Faults visible in the headers must already be reported by OpenEntry. Wrong checksums, wrong
  // uncompressed sizes and damaged streams come to light just when the data is read.
  enum When { kOnOpen, kOnRead };
  struct Case {
    const char* what;
    ZipItem entry;
    When when;
    const char* want;
  } cases[] = {
      {"encrypted", {.data = text, .flags = ktest::kFlagEncrypted}, kOnOpen, "encrypted entries are not supported"},
      {"bzip2", {.data = text, .method = 12}, kOnOpen, "unsupported compression method 12"},
      {"stored sizes differ",
       {.data = text, .method = 0, .compressed_size = 10},
       kOnOpen,
       "differing compressed and uncompressed"},
      {"local header past the end",
       {.data = text, .zip64 = true, .local_header_offset = 1ull << 33},
       kOnOpen,
       "local header lies outside"},
      {"local header inside the directory",
       {.data = text, .local_header_offset = cd_offset},
       kOnOpen,
       "local header lies outside"},
      {"local header offset off by one",
       {.data = text, .local_header_offset = x_offset + 1},
       kOnOpen,
       "bad local header signature"},
      {"data overlapping the directory",
       {.data = text, .compressed_size = deflated.size() + 1},
       kOnOpen,
       "data runs past the start of the central directory"},
      {"data size past the end",
       {.data = text, .zip64 = true, .compressed_size = 1ull << 40},
       kOnOpen,
       "data runs past the start"},
      {"wrong CRC, deflated", {.data = text, .crc = 0xdeadbeef}, kOnRead, "checksum mismatch"},
      {"wrong CRC, stored", {.data = text, .method = 0, .crc = 0xdeadbeef}, kOnRead, "checksum mismatch"},
      {"declared size too large", {.data = text, .uncompressed_size = text.size() + 1}, kOnRead, "size mismatch"},
      {"declared size too small",
       {.data = text, .uncompressed_size = text.size() - 1},
       kOnRead,
       "exceeds its declared size"},
      {"compressed size too small",
       {.data = text, .compressed_size = deflated.size() - 3},
       kOnRead,
       "compressed data is truncated"},
      {"not deflate data", {.data = text, .raw = std::string(40, '\xff')}, kOnRead, "invalid compressed data"},
  };
  // The text is 225 bytes long, so the two declared-size cases claim 226 and 224: the first stream
  // ends a byte short, the second yields a byte too many.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.entry.name = "x";
    // The healthy entry shows that listing and the other entries are unaffected.
    auto r = openBytes(ktest::BuildZip({{.name = "ok.txt", .data = "fine"}, c.entry}));
    ASSERT_THAT(r, Succeeded());
    ASSERT_EQ(r->Entries().size(), 2u);
    // Tried before Extract to learn at which stage the fault is reported; Extract alone would
    // return an error in both situations.
    auto opened = r->OpenEntry(r->Entries()[1]);
    er::Error err;
    if (!opened) {
      err = opened.error();
    } else {
      err = r->Extract(r->Entries()[1], [](std::string_view) { return er::Error(); });
    }
    ASSERT_TRUE(err) << "no error";
    EXPECT_EQ(static_cast<bool>(opened), c.when == kOnRead) << err.Text();
    EXPECT_NE(err.Text().find("zip: entry \"x\": "), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    // Reads the healthy entry from the same reader after the failure, so an error in one entry
    // must not disturb the reader's state for the others.
    auto ok = readAll(*r, r->Entries()[0]);
    ASSERT_THAT(ok, Succeeded());
    EXPECT_EQ(*ok, "fine");
  }
}

TEST(DesktopZipReader, LocalHeaderRunningIntoTheDirectoryIsRejected) {
  std::string zip = ktest::BuildZip({{.name = "x", .data = "data"}});
  // The entry is the first, so its local header starts at offset 0. Setting both length bytes
  // claims 65535 bytes of extra field, which would put the data at 30 + 1 + 65535 = 65566, far
  // past this small archive.
  zip[28] = '\xff';  // the local header's extra-field length
  zip[29] = '\xff';
  auto r = openBytes(zip);
  // Opening still succeeds, because the listing comes from the central directory; the bad local
  // header is noticed when its entry is opened.
  ASSERT_THAT(r, Succeeded());
  auto opened = r->OpenEntry(r->Entries()[0]);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Text().find("local header runs into the central directory"), std::string::npos)
      << opened.error().Text();
}

TEST(DesktopZipReader, PermissionAndTypeBitsFromExternalAttributes) {
  struct Case {
    const char* what;
    std::uint8_t creator;
    // How this value is read depends on the creator. Unix modes sit in the upper 16 bits, while
    // DOS flags sit in the low byte: 0x01 read-only, 0x10 directory, 0x20 archive. The NTFS case
    // shows that high bits from another creator are ignored.
    std::uint32_t attrs;
    const char* name;
    // DOS attributes give 0666 for files and 0777 for directories, and read-only removes the write
    // bits: 0x11 on "d/" becomes 040555. A Unix mode without type bits gains one, so 0640 becomes
    // 0100640. A trailing slash or backslash makes the entry a directory even if its mode says
    // file, turning 0100644 into 040644.
    std::uint32_t mode;
    bool is_dir, is_symlink;
  } cases[] = {
      {"unix file", ktest::kCreatorUnix, UnixAttrs(0100755), "f", 0100755, false, false},
      {"unix read-only file", ktest::kCreatorUnix, UnixAttrs(0100444), "f", 0100444, false, false},
      {"unix directory", ktest::kCreatorUnix, UnixAttrs(040700), "d/", 040700, true, false},
      {"unix symlink", ktest::kCreatorUnix, UnixAttrs(0120777), "l", 0120777, false, true},
      {"unix mode without type bits", ktest::kCreatorUnix, UnixAttrs(0640), "f", 0100640, false, false},
      {"unix mode without type bits, slash", ktest::kCreatorUnix, UnixAttrs(0750), "d/", 040750, true, false},
      {"unix file mode on a slash name", ktest::kCreatorUnix, UnixAttrs(0100644), "d/", 040644, true, false},
      {"unix creator, DOS attributes only", ktest::kCreatorUnix, 0x01, "f", 0100444, false, false},
      {"dos file", ktest::kCreatorDos, 0x20, "f", 0100666, false, false},
      {"dos read-only file", ktest::kCreatorDos, 0x21, "f", 0100444, false, false},
      {"dos directory attribute", ktest::kCreatorDos, 0x10, "d", 040777, true, false},
      {"dos read-only directory", ktest::kCreatorDos, 0x11, "d/", 040555, true, false},
      {"dos slash name", ktest::kCreatorDos, 0, "d/", 040777, true, false},
      {"dos backslash name, archive attribute", ktest::kCreatorDos, 0x20, "d\\e\\", 040777, true, false},
      {"unix file mode on a backslash name", ktest::kCreatorUnix, UnixAttrs(0100644), "d\\", 040644, true, false},
      {"ntfs with unix-looking high bits", ktest::kCreatorNtfs, UnixAttrs(0120777) | 0x01, "f", 0100444, false, false},
  };
  std::vector<ZipItem> entries;
  for (const Case& c : cases) {
    entries.push_back({.name = c.name, .data = "", .method = 0, .creator = c.creator, .external_attrs = c.attrs});
  }
  auto r = openBytes(ktest::BuildZip(entries));
  ASSERT_THAT(r, Succeeded());
  // Several cases share a name such as "f" or "d/". The reader must list duplicates separately and
  // in archive order, because results are matched to cases by position.
  ASSERT_EQ(r->Entries().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ZipEntry& e = r->Entries()[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(e.mode, c.mode) << std::oct << e.mode;
    EXPECT_EQ(e.perm(), c.mode & 0777);
    EXPECT_EQ(e.is_dir, c.is_dir);
    EXPECT_EQ(e.is_symlink, c.is_symlink);
  }
}

TEST(DesktopZipReader, SymlinkEntryDataIsTheTargetText) {
  // The link's target is the entry's ordinary data, so extraction hands it over as text and does
  // not follow it.
  auto r = openBytes(
      ktest::BuildZip({{.name = "link", .data = "../target.txt", .method = 0, .external_attrs = UnixAttrs(0120755)}}));
  ASSERT_THAT(r, Succeeded());
  const ZipEntry& e = r->Entries()[0];
  EXPECT_TRUE(e.is_symlink);
  EXPECT_FALSE(e.is_dir);
  auto data = readAll(*r, e);
  ASSERT_THAT(data, Succeeded());
  EXPECT_EQ(*data, "../target.txt");
}

TEST(DesktopZipReader, StopsABombAtItsDeclaredSize) {
  // The crafted stream is valid: declared truthfully, 4 MiB of zeros come out.
  {
    // Here raw supplies the compressed bytes and data the declared size. This control case shows
    // that the stream itself is sound, so the failure further down comes from the false size
    // alone.
    auto r = openBytes(
        ktest::BuildZip({{.name = "zeros", .data = std::string(4 << 20, '\0'), .raw = ktest::ZeroStream(4)}}));
    ASSERT_THAT(r, Succeeded());
    auto data = readAll(*r, r->Entries()[0]);
    ASSERT_THAT(data, Succeeded());
    EXPECT_EQ(data->size(), 4u << 20);
  }
  // 1 GiB of zeros in about 1 MiB of archive, declared as 4 KiB.
  const std::string stream = ktest::ZeroStream(1024);
  const std::string zip = ktest::BuildZip({{.name = "bomb", .data = std::string(4096, '\0'), .raw = stream}});
  std::uint64_t read = 0;
  auto r = ZipReader::Open(std::make_unique<CountingSource>(zip, read), "bomb.zip");
  ASSERT_THAT(r, Succeeded());
  // Opening has already read the end record and the directory. Resetting the count leaves just the
  // bytes taken by Extract.
  read = 0;
  std::uint64_t delivered = 0;
  auto err = r->Extract(r->Entries()[0], [&](std::string_view chunk) {
    delivered += chunk.size();
    return er::Error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "zip: entry \"bomb\": data exceeds its declared size of 4096 bytes");
  // Bytes up to the declared size may reach the sink before the error, but none beyond it.
  EXPECT_LE(delivered, 4096u);
  // Decompression stopped within the first input chunk instead of running through the stream.
  EXPECT_GT(stream.size(), 900u * 1024);
  // Allows one 64 KiB input chunk plus the 30-byte local header and the 4-byte name "bomb", 65570
  // bytes in total, against a stream of more than 900 KiB.
  EXPECT_LE(read, 64u * 1024 + 30 + 4);
}

TEST(DesktopZipReader, SinkErrorIsReturnedUnchangedAndStopsTheCopy) {
  auto r = openBytes(ktest::BuildZip({{.name = "big", .data = noise(300 * 1024)}}));
  ASSERT_THAT(r, Succeeded());
  const er::Error disk_full = er::Error::Message("disk full");
  int calls = 0;
  auto err = r->Extract(r->Entries()[0], [&](std::string_view) {
    ++calls;
    return disk_full;
  });
  // Compares the error itself, not just its text, so the reader must not wrap the sink's error in
  // a message of its own.
  EXPECT_TRUE(err.SameAs(disk_full)) << testing::PrintToString(err);
  // With chunks of at most 64 KiB, 300 KiB would need five calls or more; a single call shows that
  // the copy ended at the first error.
  EXPECT_EQ(calls, 1);
}

TEST(DesktopZipReader, OpensArchiveFiles) {
  ktest::TempDir dir("zip");
  ASSERT_TRUE(dir.ok());
  const std::string big = noise(300 * 1024);
  // The file name holds UTF-8 bytes outside ASCII, so opening by path must also work for such
  // names.
  const std::string path = dir.Join("\xe6\x9b\xb4\xe6\x96\xb0.zip");
  auto written = platform::WriteFile(
      path, ktest::BuildZip({{.name = "a.txt", .data = "from a file"}, {.name = "big", .data = big}}));
  ASSERT_TRUE(written) << written.error().Text();
  // Opens by path instead of from memory, so the reads go through the file system; the 300 KiB
  // entry makes it several reads at different offsets.
  auto r = ZipReader::Open(path);
  ASSERT_THAT(r, Succeeded());
  ASSERT_EQ(r->Entries().size(), 2u);
  auto a = readAll(*r, r->Entries()[0]);
  ASSERT_THAT(a, Succeeded());
  EXPECT_EQ(*a, "from a file");
  auto b = readAll(*r, r->Entries()[1]);
  ASSERT_THAT(b, Succeeded());
  EXPECT_TRUE(*b == big);

  // A missing file is the file system's error, passed on unchanged.
  auto missing = ZipReader::Open(dir.Join("missing.zip"));
  ASSERT_FALSE(missing);
  // Must stop the test when there is no system error, since the next line dereferences the
  // pointer.
  ASSERT_NE(missing.error().Sys(), nullptr) << missing.error().Text();
  EXPECT_TRUE(platform::IsNotFound(*missing.error().Sys())) << missing.error().Text();
}

}  // namespace
