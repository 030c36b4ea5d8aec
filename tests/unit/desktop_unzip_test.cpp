/*
 * Checks that unzipSafe extracts an archive only below its target directory and refuses archives
 * it cannot unpack faithfully. The fixture builds an archive from a list of entries, writes it
 * beside the target and runs the extraction, then tests inspect the target and its surroundings.
 * Refusals come at two moments: duplicate names, overlapping data and lack of space are found
 * before the target exists, whereas an escaping name, an unsupported method or a bad checksum
 * stops the run midway and leaves earlier entries in place. Loops over several archives must
 * therefore clear the target themselves where an archive may have been unpacked.
 */
#include "desktop/archive/unzip_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "error_matchers.h"
#include "platform/fs.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

using ktest::Succeeded;
using ktest::UnixAttrs;
using ktest::ZipItem;

// A work area with the archive beside the target, so that anything written next to
// the target (an escape) is visible in the work area's listing.
class UnzipTest : public ::testing::Test {
 protected:
  // Fatal assertions are not allowed in constructors, so a temporary directory that could not be
  // made is reported here.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // The fixture never creates this directory, which lets tests take its absence as proof that
  // nothing was written.
  std::string Target() const { return dir_.Join("out"); }
  // The path of a slash-separated name under the target.
  std::string Out(std::string_view rel) const {
    std::string p = Target() + platform::kPathSeparator;
    for (char c : rel) p += c == '/' ? platform::kPathSeparator : c;
    return p;
  }

  // Replaces the archive on each call but leaves the target as it is, so files from an earlier
  // call remain unless the test removes them.
  er::Error Unzip(const std::vector<ZipItem>& entries) {
    const std::string zip = dir_.Join("archive.zip");
    auto w = platform::WriteFile(zip, ktest::BuildZip(entries));
    // An ASSERT would not compile here, as it needs a function returning void.
    EXPECT_TRUE(w.has_value());
    return desktop::unzipSafe(zip, Target());
  }

  // Names in the work area besides the archive and the target.
  std::vector<std::string> Strays() const {
    // Looks at the top level only, which is where an entry such as "../evil.txt" would land.
    std::vector<std::string> out;
    auto list = platform::ListDir(dir_.path());
    EXPECT_TRUE(list.has_value());
    if (!list) return out;
    for (const auto& e : *list) {
      if (e.name != "archive.zip" && e.name != "out") out.push_back(e.name);
    }
    return out;
  }

  std::vector<std::string> TargetNames() const {
    std::vector<std::string> out;
    // A missing target gives the same empty list as an empty one, so a caller that cares has to
    // check for its existence separately.
    if (auto list = platform::ListDir(Target())) {
      for (const auto& e : *list) out.push_back(e.name);
    }
    return out;
  }

  std::string Read(std::string_view rel) const {
    auto r = platform::ReadFile(Out(rel));
    // The placeholder makes a failed read show up as an ordinary mismatch in the caller's
    // comparison.
    return r ? *r : std::string("<unreadable>");
  }

  ktest::TempDir dir_{"unzip"};
};

// Entry names that must land inside the target, and where they land.
TEST_F(UnzipTest, NamesLandInsideTheTarget) {
  struct Case {
    const char* name;
    const char* lands;  // slash-separated under the target
  };
  // Names are made relative and resolved before use: leading separators fall away, and in
  // "a/b/../c.txt" the ".." cancels "b", leaving "a/c.txt". A name that starts at the root cannot
  // climb above it, unlike the relative ones refused in the next test.
  const Case cases[] = {
      {"/top.txt", "top.txt"},
      {"\\top2.txt", "top2.txt"},
      {"a/b/../c.txt", "a/c.txt"},
      {"b\\c\\d.txt", "b/c/d.txt"},  // backslashes separate in both builds
      {"//double//slash.txt", "double/slash.txt"},
      {"./dot/./x.txt", "dot/x.txt"},
      {"/../../rooted.txt", "rooted.txt"},   // ".." at the root stays at the root
      {"x/y/z/deep.txt", "x/y/z/deep.txt"},  // no entries for the parents
      {"\\\\host\\share\\unc.txt", "host/share/unc.txt"},
      {"\xe6\xb5\x8b\xe8\xaf\x95/Bj\xc3\xb6rn.txt", "\xe6\xb5\x8b\xe8\xaf\x95/Bj\xc3\xb6rn.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAll(Target());
    // Each entry holds its own name as data, so reading it at the expected place proves that this
    // very entry landed there.
    EXPECT_THAT(Unzip({{.name = c.name, .data = c.name}}), Succeeded()) << c.name;
    EXPECT_EQ(Read(c.lands), c.name);
    EXPECT_TRUE(Strays().empty());
  }
}

TEST_F(UnzipTest, NamesThatEscapeAreRefusedAndStopTheExtraction) {
  // The name is judged after resolving: "a/../../evil.txt" becomes "../evil.txt", and "a/../c:"
  // becomes "c:", which still has its colon. The rule is stricter than needed for "..config", an
  // ordinary file name that is refused for its leading dots.
  const char* const names[] = {
      "../evil.txt",
      "a/../../evil.txt",
      "..\\evil.txt",
      "a\\..\\..\\evil.txt",
      "..config",
      "..",
      "../",
      // A colon names a drive or an alternate data stream on Windows.
      "C:\\x",
      "C:x",
      "c:/x",
      "file.txt:stream",
      "a/../c:",
      "\\\\?\\C:\\x",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    (void)platform::RemoveAll(Target());
    // The refused entry sits between two harmless ones to show that names are judged one at a time
    // during extraction, not in a pass beforehand.
    const er::Error err =
        Unzip({{.name = "first.txt", .data = "1"}, {.name = name, .data = "evil"}, {.name = "after.txt", .data = "2"}});
    EXPECT_EQ(testing::PrintToString(err), "zip slip");
    EXPECT_TRUE(err.Code().empty()) << "a plain error";
    EXPECT_EQ(Read("first.txt"), "1") << "entries before the refused one stay";
    EXPECT_FALSE(platform::Stat(Out("after.txt")).has_value()) << "nothing after it is extracted";
    EXPECT_TRUE(Strays().empty());
  }
}

TEST_F(UnzipTest, EmptyAndDotNamesAreSkipped) {
  // "a/.." resolves to the target itself, so like "./" and the empty name it leaves nothing to
  // create, and its data is dropped without an error.
  EXPECT_THAT(Unzip({{.name = "./", .data = ""}, {.name = "", .data = "x"}, {.name = "a/..", .data = "y"}}),
              Succeeded());
  auto st = platform::Stat(Target());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->is_dir) << "the target is created even when nothing lands in it";
  EXPECT_TRUE(TargetNames().empty());
}

TEST_F(UnzipTest, DirectoryEntriesAreCreated) {
  // A directory can be declared by a trailing slash, by the file type in Unix mode bits, or by the
  // DOS directory attribute 0x10; each has to suffice alone.
  EXPECT_THAT(Unzip({
                  {.name = "sub/", .data = ""},
                  {.name = "unix-dir", .external_attrs = UnixAttrs(0040755)},
                  {.name = "dos-dir", .creator = ktest::kCreatorDos, .external_attrs = 0x10},
                  {.name = "nested/deeper/", .data = ""},
              }),
              Succeeded());
  for (const char* d : {"sub", "unix-dir", "dos-dir", "nested/deeper"}) {
    auto st = platform::Stat(Out(d));
    ASSERT_TRUE(st.has_value()) << d;
    EXPECT_TRUE(st->is_dir) << d;
  }
}

TEST_F(UnzipTest, BackslashDirectoryOfADosArchiverHoldsTheFilesAfterIt) {
  // An archiver on a DOS host names a directory d\e\ and gives it the archive attribute only.
  EXPECT_THAT(Unzip({
                  {.name = "d\\e\\", .data = "", .method = 0, .creator = ktest::kCreatorDos, .external_attrs = 0x20},
                  {.name = "d\\e\\f.txt", .data = "in e", .creator = ktest::kCreatorDos, .external_attrs = 0x20},
                  {.name = "empty\\", .data = "", .method = 0, .creator = ktest::kCreatorDos, .external_attrs = 0x20},
              }),
              Succeeded());
  for (const char* d : {"d/e", "empty"}) {
    auto st = platform::Stat(Out(d));
    ASSERT_TRUE(st.has_value()) << d;
    EXPECT_TRUE(st->is_dir) << d;
  }
  EXPECT_EQ(Read("d/e/f.txt"), "in e");
}

TEST_F(UnzipTest, ExistingFilesAreReplaced) {
  ASSERT_TRUE(platform::MkdirAll(Target()).has_value());
  // The old content is longer on purpose: without truncation the result would be "newonger old
  // content".
  ASSERT_TRUE(platform::WriteFile(Out("old.txt"), "a longer old content").has_value());
  EXPECT_THAT(Unzip({{.name = "old.txt", .data = "new"}}), Succeeded());
  EXPECT_EQ(Read("old.txt"), "new");
}

// Two entries of one file would leave whichever came last (on Windows, also in another letter
// case): the archive is refused before anything is written.
TEST_F(UnzipTest, TwoEntriesOfOneFileAreRefusedBeforeAnythingIsWritten) {
  // Names are compared after resolving and without regard to letter case, on every platform:
  // "d/./x/../dup.txt" becomes "d/dup.txt", and "D/Dup.txt" matches "d/dup.TXT". A null second
  // name means that the first is refused by itself.
  const struct {
    const char* first;
    const char* second;
  } cases[] = {
      {"d/dup.txt", "d\\dup.txt"},
      {"d/dup.txt", "d/./x/../dup.txt"},
      {"D/Dup.txt", "d/dup.TXT"},
      {"...", nullptr},  // Windows drops the dots: the directory itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    (void)platform::RemoveAll(Target());
    // "first.txt" is acceptable and comes first, so an extraction that checked names along the way
    // would already have written it.
    std::vector<ZipItem> entries = {{.name = "first.txt", .data = "1"}, {.name = c.first, .data = "a"}};
    if (c.second) entries.push_back({.name = c.second, .data = "b"});
    const er::Error err = Unzip(entries);
    // The message quotes both names as the archive spells them, not in their resolved form.
    const std::string want =
        c.second ? base::Sprintf("zip: entries %q and %q name the same file on Windows", c.first, c.second)
                 : std::string(R"(zip: entry "..." names a file Windows would open as "")");
    EXPECT_EQ(testing::PrintToString(err), want);
    EXPECT_FALSE(platform::Stat(Target()).has_value()) << "nothing is written";
  }
}

TEST_F(UnzipTest, SymbolicLinkEntriesBecomeFilesHoldingTheLinkText) {
  // Lies in the work area but not under the target, so a followed link would leave a visible file
  // here.
  const std::string outside = dir_.Join("outside");
  ASSERT_TRUE(platform::MkdirAll(outside).has_value());
  // The type bits 0120000 mark a symbolic link, whose data is the path it points to. Method 0
  // stores that text uncompressed.
  EXPECT_THAT(Unzip({
                  {.name = "link", .data = "../../etc/passwd", .method = 0, .external_attrs = UnixAttrs(0120777)},
                  {.name = "dirlink", .data = outside, .method = 0, .external_attrs = UnixAttrs(0120755)},
              }),
              Succeeded());
  // Lstat is needed because Stat would follow a link and describe whatever it points to.
  auto st = platform::Lstat(Out("link"));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->is_regular);
  EXPECT_FALSE(st->is_symlink);
  EXPECT_EQ(Read("link"), "../../etc/passwd");
  EXPECT_EQ(Read("dirlink"), outside);

  // Had "dirlink" become a link, this entry would be written into "outside".
  (void)platform::RemoveAll(Target());
  // "dirlink" is now a regular file, so an entry below it cannot be written and the extraction has
  // to fail.
  EXPECT_TRUE(Unzip({
      {.name = "dirlink", .data = outside, .method = 0, .external_attrs = UnixAttrs(0120755)},
      {.name = "dirlink/escape.txt", .data = "x"},
  }));
  auto list = platform::ListDir(outside);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST_F(UnzipTest, ReadOnlyEntryYieldsAReadOnlyFileThatCanBeRemoved) {
  // Read-only is derived from either source: a Unix mode without write bits, such as 0444, or the
  // DOS attribute 0x01. The 0644 file is the counter-example.
  EXPECT_THAT(Unzip({
                  {.name = "ro/unix.txt", .data = "u", .external_attrs = UnixAttrs(0100444)},
                  {.name = "ro/dos.txt", .data = "d", .creator = ktest::kCreatorDos, .external_attrs = 0x01},
                  {.name = "rw.txt", .data = "w", .external_attrs = UnixAttrs(0100644)},
              }),
              Succeeded());
  for (const char* f : {"ro/unix.txt", "ro/dos.txt"}) {
    auto st = platform::Stat(Out(f));
    ASSERT_TRUE(st.has_value()) << f;
    EXPECT_TRUE(st->read_only) << f;
  }
  EXPECT_EQ(Read("ro/unix.txt"), "u");
  auto rw = platform::Stat(Out("rw.txt"));
  ASSERT_TRUE(rw.has_value());
  EXPECT_FALSE(rw->read_only);
  // The installers remove a failed staging directory whole.
  EXPECT_TRUE(platform::RemoveAll(Target()).has_value());
  EXPECT_FALSE(platform::Stat(Target()).has_value());
}

TEST_F(UnzipTest, CorruptedEntryFailsWithTheReadersChecksumErrorAfterItsFileWasCreated) {
  // The explicit crc does not match the data, and that can be known only once the whole entry has
  // been read, by which time its file exists.
  const er::Error err = Unzip({
      {.name = "good.txt", .data = "fine"},
      {.name = "bad.txt", .data = "payload that will not match", .crc = 0xdeadbeef},
      {.name = "later.txt", .data = "never"},
  });
  ASSERT_TRUE(err);
  EXPECT_THAT(testing::PrintToString(err), testing::HasSubstr("checksum mismatch"));
  EXPECT_EQ(Read("good.txt"), "fine");
  EXPECT_TRUE(platform::Stat(Out("bad.txt")).has_value()) << "created before the data was found bad";
  EXPECT_FALSE(platform::Stat(Out("later.txt")).has_value());
}

TEST_F(UnzipTest, UnsupportedMethodFailsBeforeTheFileIsCreated) {
  // Unlike a checksum, the method is known before any data is read, so no file may be left behind.
  const er::Error err = Unzip({{.name = "bz.txt", .data = "x", .method = 12}});
  ASSERT_TRUE(err);
  EXPECT_NE(testing::PrintToString(err), "zip slip");
  EXPECT_FALSE(platform::Stat(Out("bz.txt")).has_value());
}

TEST_F(UnzipTest, NotAnArchiveFailsWithTheReadersErrorAndCreatesNothing) {
  const std::string zip = dir_.Join("archive.zip");
  ASSERT_TRUE(platform::WriteFile(zip, "this is not a zip file at all").has_value());
  // Calls unzipSafe directly, because the Unzip helper would overwrite the broken file with a
  // well-formed archive.
  const er::Error err = desktop::unzipSafe(zip, Target());
  ASSERT_TRUE(err);
  EXPECT_NE(testing::PrintToString(err), "zip slip");
  EXPECT_FALSE(platform::Stat(Target()).has_value());

  const er::Error missing = desktop::unzipSafe(dir_.Join("absent.zip"), Target());
  ASSERT_TRUE(missing);
  // A missing archive must keep its system error so that callers can tell "not found" from a
  // damaged file.
  ASSERT_NE(missing.Sys(), nullptr);
  EXPECT_TRUE(platform::IsNotFound(*missing.Sys())) << testing::PrintToString(missing);
}

}  // namespace

namespace {

// Entries that share data (how 4 MB can declare 60 GiB) and archives the volume cannot hold
// are refused before the target exists.
TEST_F(UnzipTest, OverlappingOrOversizedArchivesAreRefusedBeforeAnythingIsWritten) {
  const std::string text = "some text";
  // Offset 0 puts the second entry on the first one's header. Offset 40 falls inside the stored
  // data of "a.txt", which starts at 35 after a 30-byte header and a 5-letter name. The last size
  // is 2^60 bytes, or 2^40 = 1099511627776 MB, which needs the zip64 fields because it exceeds 32
  // bits.
  struct Case {
    const char* what;
    std::vector<ZipItem> entries;
    const char* want;
  } cases[] = {
      {"two entries at one offset",
       {{.name = "a.txt", .data = text}, {.name = "b.txt", .data = text, .local_header_offset = 0}},
       "zip: entries \"a.txt\" and \"b.txt\" overlap"},
      {"an entry inside another's data",
       {{.name = "a.txt", .data = std::string(5000, 'a'), .method = 0},
        {.name = "b.txt", .data = text, .local_header_offset = 40}},
       "zip: entries \"a.txt\" and \"b.txt\" overlap"},
      {"declared sizes beyond any volume",
       {{.name = "a.txt", .data = text, .zip64 = true, .uncompressed_size = std::uint64_t{1} << 60}},
       "zip: the archive unpacks to 1099511627776 MB, but its volume has "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    er::Error err = Unzip(c.entries);
    ASSERT_TRUE(static_cast<bool>(err)) << "unpacked";
    // A substring search, because the oversize message goes on with the free space of the machine
    // running the test.
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    auto info = platform::Stat(Target());
    EXPECT_FALSE(info && info->exists);
    EXPECT_TRUE(Strays().empty());
  }
}

TEST_F(UnzipTest, FreeSpaceOfTheVolume) {
  auto free = platform::FreeSpace(dir_.path());
  ASSERT_TRUE(free.has_value()) << free.error().Text();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(platform::FreeSpace(dir_.Join("missing")).has_value());
  // What fits passes; the entries' sizes are added up.
  desktop::zip::ZipEntry half;
  // Each entry claims a quarter of the free space: with 100 bytes free, two need 50 and fit, while
  // five need 125 and do not. The wide margins also absorb changes in free space between the
  // calls.
  half.uncompressed_size = *free / 4;
  EXPECT_THAT(desktop::checkRoomFor({half, half}, dir_.path()), Succeeded());
  er::Error tooMuch = desktop::checkRoomFor({half, half, half, half, half}, dir_.path());
  EXPECT_NE(tooMuch.Text().find("zip: the archive unpacks to "), std::string::npos) << tooMuch.Text();
}

}  // namespace
