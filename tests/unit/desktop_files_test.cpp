/*
 * Exercises the file helpers an install builds on: a depth-first search for a file by name, and
 * replacing a file through a sibling named with ".tmp" appended. The tests work on real files in
 * temporary directories and read the results back from disk. The replacement tests look at both
 * ends of the operation: what the target holds afterwards, and whether the ".tmp" file is gone on
 * success and on failure alike.
 */
#include "desktop/install/files_internal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/path.h"
#include "error_matchers.h"
#include "platform/fs.h"
#include "test_util.h"

namespace {

using ktest::Succeeded;

// ---- findNamedFile ----

TEST(FindNamedFileTest, WalksDepthFirstInByteOrderIgnoringCase) {
  ktest::TempDir dir("find");
  struct Case {
    const char* label;
    std::vector<const char*> files;  // created under a fresh root
    const char* name;
    const char* want;  // relative to the root, "" for none
  };
  // Entries are visited in sorted order and a directory is searched fully when its turn comes. So
  // "bin" comes before "launcher.exe" ('b' < 'l') and its copy wins, while "zz" comes after and
  // the root's own file wins.
  const Case cases[] = {
      {"a subdirectory sorting first wins over the root",
       {"launcher.exe", "bin/launcher.exe"},
       "launcher.exe",
       "bin/launcher.exe"},
      {"the root's own file sorting first wins", {"launcher.exe", "zz/launcher.exe"}, "launcher.exe", "launcher.exe"},
      {"deeper levels are searched", {"a/b/c/update.exe", "readme.txt"}, "update.exe", "a/b/c/update.exe"},
      {"the first of two siblings", {"b/ffmpeg.exe", "a/x/ffmpeg.exe"}, "ffmpeg.exe", "a/x/ffmpeg.exe"},
      {"letter case is ignored", {"Bin/LAUNCHER.EXE"}, "launcher.exe", "Bin/LAUNCHER.EXE"},
      {"case folding beyond ASCII", {"\xc3\x84RGER.exe"}, "\xc3\xa4rger.EXE", "\xc3\x84RGER.exe"},
      {"a directory of that name is entered, not matched", {"launcher.exe/inner.txt"}, "launcher.exe", ""},
      {"a file inside a directory of the same name", {"update.exe/update.exe"}, "update.exe", "update.exe/update.exe"},
      {"nothing of that name", {"launcher.exe.bak", "xlauncher.exe"}, "launcher.exe", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A separate root per case (case0, case1, ...) keeps one case's files from matching in
    // another.
    const std::string root = dir / ("case" + std::to_string(n++));
    ASSERT_TRUE(platform::MkdirAll(root).has_value());
    for (const char* f : c.files) ktest::writeFile(base::path::Join({root, f}), f);
    // An empty want must stay empty; joined to the root it would no longer mean "no match".
    const std::string want = *c.want ? base::path::Join({root, c.want}) : "";
    EXPECT_EQ(desktop::findNamedFile(root, c.name), want);
  }
  // A root that does not exist gives the same empty result as a search without a match.
  EXPECT_EQ(desktop::findNamedFile(dir / "absent", "launcher.exe"), "");
}

TEST(FindNamedFileTest, DoesNotFollowDirectoryLinks) {
  ktest::TempDir dir("findlink");
  ktest::writeFile(dir / "elsewhere/launcher.exe", "x");
  ASSERT_TRUE(platform::MkdirAll(dir / "root").has_value());
  std::error_code ec;
  // The char8_t casts make the path constructor read the bytes as UTF-8 instead of the platform's
  // narrow encoding. Passing ec reports a refusal without throwing, so the test can skip where
  // links are not permitted.
  std::filesystem::create_directory_symlink(
      std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>((dir / "elsewhere").c_str()))),
      std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>((dir / "root/a-link").c_str()))), ec);
  if (ec) GTEST_SKIP() << "no directory links here: " << ec.message();
  // The only launcher.exe lies behind the link, so any non-empty result means the link was
  // entered.
  EXPECT_EQ(desktop::findNamedFile(dir / "root", "launcher.exe"), "");
}

// ---- replaceThroughTemp ----

TEST(ReplaceThroughTempTest, TheContentIsOnDiskBeforeTheRenameAndAFailedFillChangesNothing) {
  ktest::TempDir dir("replace");
  const std::string dest = dir / "state.json";
  ktest::writeFile(dest, "old");

  std::string tmpAtOnDisk, destAtOnDisk;
  er::Error err = desktop::replaceThroughTemp(
      dest, 0644, [](platform::File& tmp) { return er::Lift(tmp.Write("new")); },
      [&] {
        // Runs between the fill and the rename, the one moment when both files exist; the contents
        // are saved here and compared after the call.
        tmpAtOnDisk = ktest::readFile(dest + ".tmp");
        destAtOnDisk = ktest::readFile(dest);
      });
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(tmpAtOnDisk, "new");
  EXPECT_EQ(destAtOnDisk, "old") << "published only after onDisk";
  EXPECT_EQ(ktest::readFile(dest), "new");
  EXPECT_FALSE(platform::Stat(dest + ".tmp").has_value());

  const er::Error refused = er::Errorf("the fill refused");
  bool onDiskRan = false;
  // This fill writes part of its data before failing, so there is a temporary file to clean up,
  // and the target must keep the "new" of the first call.
  err = desktop::replaceThroughTemp(
      dest, 0644,
      [&](platform::File& tmp) {
        (void)tmp.Write("half");
        return refused;
      },
      [&] { onDiskRan = true; });
  EXPECT_TRUE(err.SameAs(refused)) << err.Text();
  EXPECT_FALSE(onDiskRan);
  EXPECT_EQ(ktest::readFile(dest), "new");
  EXPECT_FALSE(platform::Stat(dest + ".tmp").has_value()) << "a transient file outlives no failure";
}

// ---- copyFileReplace ----

class CopyFileReplaceTest : public ::testing::Test {
 protected:
  // Must stay declared before src_ and dest_, whose initializers use it.
  ktest::TempDir dir_{"copy"};
  std::string src_ = dir_ / "src.bin";
  std::string dest_ = dir_ / "dest dir/launcher.exe";

  void SetUp() override {
    // 200,003 bytes with a distinct tail, so a copy that stops early differs from the source.
    ktest::writeFile(src_, std::string(200000, 'n') + "end");
    ASSERT_TRUE(platform::MkdirAll(dir_ / "dest dir").has_value());
  }
  bool TmpLeft() const { return platform::Stat(dest_ + ".tmp").has_value(); }
};

TEST_F(CopyFileReplaceTest, CreatesAndReplaces) {
  ASSERT_THAT(desktop::copyFileReplace(src_, dest_), Succeeded());
  EXPECT_EQ(ktest::readFile(dest_), ktest::readFile(src_));
  EXPECT_FALSE(TmpLeft());

  ktest::writeFile(src_, "short");
  ASSERT_THAT(desktop::copyFileReplace(src_, dest_), Succeeded());
  EXPECT_EQ(ktest::readFile(dest_), "short") << "a shorter copy leaves nothing of the longer old file";
  EXPECT_FALSE(TmpLeft());
}

TEST_F(CopyFileReplaceTest, ReplacesAReadOnlyFile) {
  ktest::writeFile(dest_, "old");
  ASSERT_TRUE(platform::SetReadOnly(dest_, true).has_value());
  er::Error err = desktop::copyFileReplace(src_, dest_);
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(ktest::readFile(dest_), ktest::readFile(src_));
  auto st = platform::Stat(dest_);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->read_only) << "the copy is writable, so the next update can replace it";
  EXPECT_FALSE(TmpLeft());
}

TEST_F(CopyFileReplaceTest, ReplacesAStaleTemporaryFile) {
  // Longer than the 200,003-byte source: writing over it without truncating would leave a tail of
  // 's' in the result.
  ktest::writeFile(dest_ + ".tmp", std::string(300000, 's'));
  ASSERT_THAT(desktop::copyFileReplace(src_, dest_), Succeeded());
  EXPECT_EQ(ktest::readFile(dest_), ktest::readFile(src_));
  EXPECT_FALSE(TmpLeft());
}

TEST_F(CopyFileReplaceTest, MissingSourceTouchesNothing) {
  ktest::writeFile(dest_, "old");
  er::Error err = desktop::copyFileReplace(dir_ / "absent.bin", dest_);
  ASSERT_TRUE(err);
  // Has to be an ASSERT, because the next check dereferences the pointer.
  ASSERT_NE(err.Sys(), nullptr) << err.Text();
  EXPECT_TRUE(platform::IsNotFound(*err.Sys())) << err.Text();
  EXPECT_EQ(ktest::readFile(dest_), "old");
  EXPECT_FALSE(TmpLeft());
}

TEST_F(CopyFileReplaceTest, MissingDestinationDirectoryFails) {
  er::Error err = desktop::copyFileReplace(src_, dir_ / "no such dir/launcher.exe");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Sys(), nullptr) << err.Text();
}

TEST_F(CopyFileReplaceTest, FailedRenameKeepsTheTargetAndRemovesTheTemporaryCopy) {
  // A non-empty directory can neither be replaced by a file nor deleted.
  ktest::writeFile(dest_ + "/keep.txt", "kept");
  // dest_ is itself a directory here, so the source can be copied in full and the failure comes
  // only when the copy is moved into place.
  er::Error err = desktop::copyFileReplace(src_, dest_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Sys(), nullptr) << err.Text();
  EXPECT_EQ(ktest::readFile(dest_ + "/keep.txt"), "kept");
  EXPECT_FALSE(TmpLeft()) << "a transient file outlives no failure";
}

}  // namespace
