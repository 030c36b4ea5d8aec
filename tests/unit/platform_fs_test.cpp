#include "platform/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace platform {
namespace {

class PlatformFsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()) << dir_.path(); }

  std::string P(std::string_view name) const { return dir_.Join(name); }

  static void Put(const std::string& path, std::string_view data) {
    auto s = WriteFile(path, data);
    ASSERT_TRUE(s) << s.error().Text();
  }
  static std::string Get(const std::string& path) {
    auto r = ReadFile(path);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::string("<unreadable>");
  }
  static bool Exists(const std::string& path) { return Lstat(path).has_value(); }
  static std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> out;
    auto entries = ListDir(path);
    EXPECT_TRUE(entries) << entries.error().Text();
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  ktest::TempDir dir_{"fs"};
};

TEST_F(PlatformFsTest, WriteFileCreatesTruncatesAndKeepsBytes) {
  const std::string f = P("data.bin");
  const std::string binary("a\0b\r\n\xff\xfe end", 12);
  Put(f, "a much longer first content than the second");
  Put(f, binary);
  EXPECT_EQ(Get(f), binary);
  Put(f, "");
  EXPECT_EQ(Get(f), "");
  auto st = Stat(f);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is_regular);
  EXPECT_EQ(st->size, 0u);
}

TEST_F(PlatformFsTest, ReadFileOfLargeFileReadsAll) {
  std::string big(300 * 1024 + 7, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  Put(P("big"), big);
  EXPECT_EQ(Get(P("big")), big);
}

TEST_F(PlatformFsTest, RenameReplaceReplacesExistingFile) {
  Put(P("new"), "new content");
  Put(P("old"), "old content that is longer");
  auto s = RenameReplace(P("new"), P("old"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(Get(P("old")), "new content");
  EXPECT_FALSE(Exists(P("new")));
}

TEST_F(PlatformFsTest, RenameOfMissingSourceNamesBothPaths) {
  auto s = RenameReplace(P("absent"), P("target"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsNotFound(s.error()));
  EXPECT_EQ(s.error().op, "rename");
  EXPECT_EQ(s.error().path, P("absent"));
  EXPECT_EQ(s.error().path2, P("target"));
  EXPECT_FALSE(s.error().message.empty());
  EXPECT_EQ(s.error().Text(), "rename " + P("absent") + " " + P("target") + ": " + s.error().message);
}

TEST_F(PlatformFsTest, MissingPathsAreNotFound) {
  Put(P("file"), "x");
  for (const std::string& missing :
       {P("absent"), P("absent") + kPathSeparator + "child", P("file") + kPathSeparator + "child"}) {
    SCOPED_TRACE(missing);
    auto st = Stat(missing);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsNotFound(st.error())) << st.error().Text();
    EXPECT_EQ(st.error().op, "stat");
    EXPECT_EQ(st.error().path, missing);
    auto lst = Lstat(missing);
    ASSERT_FALSE(lst);
    EXPECT_TRUE(IsNotFound(lst.error())) << lst.error().Text();
    auto read = ReadFile(missing);
    ASSERT_FALSE(read);
    EXPECT_TRUE(IsNotFound(read.error())) << read.error().Text();
  }
  auto list = ListDir(P("absent"));
  ASSERT_FALSE(list);
  EXPECT_TRUE(IsNotFound(list.error())) << list.error().Text();
}

TEST_F(PlatformFsTest, ErrorsOtherThanMissingAreNotNotFound) {
  Put(P("file"), "x");
  auto s = Mkdir(P("file"));
  ASSERT_FALSE(s);
  EXPECT_FALSE(IsNotFound(s.error())) << s.error().Text();
  auto f = File::Open(P("file"), File::Mode::CreateNew);
  ASSERT_FALSE(f);
  EXPECT_FALSE(IsNotFound(f.error())) << f.error().Text();
}

TEST_F(PlatformFsTest, SyncFileSystemWhereThereIsOne) {
  Put(P("file"), "x");
  auto synced = SyncFileSystem(dir_.path());
  auto missing = SyncFileSystem(P("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().op, "sync");
  if (kCanSyncFileSystem) {
    EXPECT_TRUE(synced) << synced.error().Text();
    EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Text();
  } else {
    EXPECT_FALSE(synced);  // the caller must flush each file instead
  }
}

// A directory's entries: fsync of the directory on POSIX; Windows has no directory flush for a
// normal user and reports success without touching the disk.
TEST_F(PlatformFsTest, SyncDirOfADirectory) {
  Put(P("file"), "x");
  auto synced = SyncDir(dir_.path());
  EXPECT_TRUE(synced) << synced.error().Text();
  auto missing = SyncDir(P("absent"));
  if (kWindowsPaths) {
    EXPECT_TRUE(missing);
  } else {
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().op, "sync");
    EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().Text();
  }
}

TEST_F(PlatformFsTest, StatReportsKinds) {
  Put(P("f"), "12345");
  ASSERT_TRUE(Mkdir(P("d")));
  auto f = Stat(P("f"));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->exists);
  EXPECT_TRUE(f->is_regular);
  EXPECT_FALSE(f->is_dir);
  EXPECT_FALSE(f->read_only);
  EXPECT_EQ(f->size, 5u);
  auto d = Lstat(P("d"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_dir);
  EXPECT_FALSE(d->is_regular);
  EXPECT_FALSE(d->is_symlink);
}

TEST_F(PlatformFsTest, MkdirAndMkdirAll) {
  const std::string deep = P("a") + kPathSeparator + "b" + kPathSeparator + "c";
  ASSERT_TRUE(MkdirAll(deep));
  ASSERT_TRUE(MkdirAll(deep)) << "an existing directory is fine";
  ASSERT_TRUE(MkdirAll(deep + kPathSeparator)) << "so is a trailing separator";
  EXPECT_TRUE(Stat(deep)->is_dir);
  auto again = Mkdir(deep);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().op, "mkdir");
  Put(P("file"), "x");
  EXPECT_FALSE(MkdirAll(P("file") + kPathSeparator + "sub"));
  EXPECT_FALSE(MkdirAll(P("file")));
}

TEST_F(PlatformFsTest, RemoveTakesFilesEmptyDirectoriesAndReadOnlyFiles) {
  Put(P("f"), "x");
  Put(P("ro"), "x");
  ASSERT_TRUE(SetReadOnly(P("ro"), true));
  ASSERT_TRUE(Mkdir(P("empty")));
  ASSERT_TRUE(Mkdir(P("full")));
  Put(P("full") + kPathSeparator + "inner", "x");
  for (const char* name : {"f", "ro", "empty"}) {
    auto s = Remove(P(name));
    EXPECT_TRUE(s) << name << ": " << s.error().Text();
    EXPECT_FALSE(Exists(P(name))) << name;
  }
  EXPECT_FALSE(Remove(P("full")));
  EXPECT_TRUE(Exists(P("full") + kPathSeparator + "inner"));
  auto missing = Remove(P("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(PlatformFsTest, RemoveAllTakesReadOnlyFilesAndDirectories) {
  const std::string root = P("tree");
  const std::string sub = root + kPathSeparator + "sub";
  const std::string locked = sub + kPathSeparator + "locked";
  ASSERT_TRUE(MkdirAll(locked));
  Put(root + kPathSeparator + "top.txt", "x");
  Put(sub + kPathSeparator + "ro.txt", "x");
  Put(locked + kPathSeparator + "inside.txt", "x");
  ASSERT_TRUE(SetReadOnly(sub + kPathSeparator + "ro.txt", true));
  ASSERT_TRUE(SetReadOnly(locked + kPathSeparator + "inside.txt", true));
  // A read-only directory: on POSIX its entries cannot be removed until it is writable.
  ASSERT_TRUE(Chmod(locked, 0555));
  ASSERT_TRUE(SetReadOnly(sub, true));

  auto s = RemoveAll(root);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(dir_.path())) << "only the named tree goes";
}

TEST_F(PlatformFsTest, RemoveAllOfMissingPathOrSingleFileSucceeds) {
  EXPECT_TRUE(RemoveAll(P("absent")));
  EXPECT_TRUE(RemoveAll(P("absent") + kPathSeparator + "deeper"));
  Put(P("single"), "x");
  ASSERT_TRUE(SetReadOnly(P("single"), true));
  EXPECT_TRUE(RemoveAll(P("single")));
  EXPECT_FALSE(Exists(P("single")));
}

TEST_F(PlatformFsTest, RemoveAllRemovesLinksNotTheirTargets) {
  const std::string outside = P("outside");
  ASSERT_TRUE(Mkdir(outside));
  Put(outside + kPathSeparator + "keep.txt", "keep");
  const std::string tree = P("tree");
  ASSERT_TRUE(Mkdir(tree));
  const std::string link = tree + kPathSeparator + "link";
  std::error_code ec;
  std::filesystem::create_directory_symlink(std::filesystem::path(std::u8string(outside.begin(), outside.end())),
                                            std::filesystem::path(std::u8string(link.begin(), link.end())), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

  auto l = Lstat(link);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->is_symlink);
  EXPECT_FALSE(l->is_dir);
  auto s = Stat(link);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_dir) << "Stat follows the link";
  auto entries = ListDir(tree);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE((*entries)[0].is_symlink);
  EXPECT_FALSE((*entries)[0].is_dir);

  auto resolved = ResolveSymlinks(link + kPathSeparator + "keep.txt");
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(*resolved, *ResolveSymlinks(outside + kPathSeparator + "keep.txt"));

  ASSERT_TRUE(RemoveAll(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(Get(outside + kPathSeparator + "keep.txt"), "keep");
}

TEST_F(PlatformFsTest, ListDirSortsByBytesAndReportsKinds) {
  // No two names differ in letter case only: Windows would take them for one.
  for (const char* name : {"b", "a", "C", "_x", "\xc3\xa9", "10", "9", "a.txt"}) Put(P(name), "x");
  ASSERT_TRUE(Mkdir(P("dir")));
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"10", "9", "C", "_x", "a", "a.txt", "b", "dir", "\xc3\xa9"}));
  auto entries = ListDir(dir_.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.is_dir, e.name == "dir");
    EXPECT_EQ(e.is_regular, e.name != "dir");
    EXPECT_FALSE(e.is_symlink);
  }
  ASSERT_TRUE(Mkdir(P("empty")));
  EXPECT_TRUE(Names(P("empty")).empty());
}

TEST_F(PlatformFsTest, ReadOnlyStateAndChmod) {
  const std::string f = P("f");
  Put(f, "x");
  ASSERT_TRUE(SetReadOnly(f, true));
  EXPECT_TRUE(Stat(f)->read_only);
  EXPECT_EQ(Stat(f)->mode & 0222, 0u);
  ASSERT_TRUE(SetReadOnly(f, false));
  EXPECT_FALSE(Stat(f)->read_only);
  Put(f, "y");
  ASSERT_TRUE(Chmod(f, 0444));
  EXPECT_TRUE(Stat(f)->read_only);
  ASSERT_TRUE(Chmod(f, 0644));
  EXPECT_FALSE(Stat(f)->read_only);
  EXPECT_TRUE(Stat(f)->mode & 0200);
  EXPECT_FALSE(SetReadOnly(P("absent"), true));
}

TEST_F(PlatformFsTest, WindowsAcceptsBothSeparators) {
  if (!kWindowsPaths) GTEST_SKIP() << "backslashes are ordinary name bytes on POSIX";
  const std::string mixed = dir_.path() + "/a\\b/c";
  ASSERT_TRUE(MkdirAll(mixed));
  Put(dir_.path() + "\\a\\b\\c\\f.txt", "both");
  EXPECT_EQ(Get(dir_.path() + "/a/b/c/f.txt"), "both");
  EXPECT_EQ(Names(dir_.path() + "/a\\b/"), std::vector<std::string>{"c"});
  ASSERT_TRUE(RenameReplace(dir_.path() + "/a/b/c/f.txt", dir_.path() + "\\a\\g.txt"));
  EXPECT_EQ(Get(dir_.path() + "\\a\\g.txt"), "both");
  ASSERT_TRUE(RemoveAll(dir_.path() + "/a"));
  EXPECT_FALSE(Exists(dir_.path() + "\\a"));
}

TEST_F(PlatformFsTest, WindowsRefusesInvalidUtf8Paths) {
  if (!kWindowsPaths) GTEST_SKIP() << "any bytes but NUL and '/' make a POSIX name";
  const std::string bad = P("bad\xff\xfe");
  auto s = WriteFile(bad, "x");
  ASSERT_FALSE(s);
  EXPECT_FALSE(IsNotFound(s.error()));
  EXPECT_EQ(s.error().path, bad);
  EXPECT_FALSE(Stat(bad));
}

// An install directory below a user name with an apostrophe and CJK characters, deep
// enough that every path in it is longer than MAX_PATH.
TEST_F(PlatformFsTest, LongNonAsciiInstallDirectoryWorks) {
  std::string install = P("Bj\xc3\xb6rn's \xe6\xb5\x8b\xe8\xaf\x95");
  while (install.size() <= 300) install += kPathSeparator + std::string("a-rather-long-directory-name-0123456789");
  const std::string sep(1, kPathSeparator);
  const std::string app = install + sep + "app" + sep + "korvex" + sep + "1.2.3";
  ASSERT_TRUE(MkdirAll(app)) << app.size();
  ASSERT_GT(app.size(), 260u);

  const std::string exe = app + sep + "korvex.exe";
  Put(exe, "binary");
  EXPECT_EQ(Get(exe), "binary");
  auto st = Stat(exe);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->size, 6u);
  EXPECT_EQ(Names(app), std::vector<std::string>{"korvex.exe"});

  {
    auto log = File::Open(install + sep + "\xe6\x97\xa5\xe5\xbf\x97.log", File::Mode::Append);
    ASSERT_TRUE(log) << log.error().Text();
    ASSERT_TRUE(log->Write("line\n"));
  }
  Put(install + sep + "state.json.tmp", "{}");
  ASSERT_TRUE(RenameReplace(install + sep + "state.json.tmp", install + sep + "state.json"));
  EXPECT_EQ(Names(install), (std::vector<std::string>{"app", "state.json", "\xe6\x97\xa5\xe5\xbf\x97.log"}));
  ASSERT_TRUE(SetReadOnly(exe, true));

  auto abs = AbsolutePath(exe);
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, exe);
  // ResolveSymlinks is left out: Wine's GetFinalPathNameByHandleW stops at MAX_PATH.

  const std::string top = P("Bj\xc3\xb6rn's \xe6\xb5\x8b\xe8\xaf\x95");
  auto s = RemoveAll(top);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(Exists(top));
}

TEST_F(PlatformFsTest, FileAppendReadReadAtAndSize) {
  const std::string f = P("log.txt");
  {
    auto a = File::Open(f, File::Mode::Append);
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(a->Write("hello "));
  }
  {
    // A second writer that was open before appends after the first one's data, not over it.
    auto first = File::Open(f, File::Mode::Append);
    auto second = File::Open(f, File::Mode::Append);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->Write("world"));
    ASSERT_TRUE(second->Write("!"));
    ASSERT_TRUE(first->Flush());
    auto size = first->Size();
    ASSERT_TRUE(size) << size.error().Text();
    EXPECT_EQ(*size, 12u);
    EXPECT_TRUE(first->Close());
    EXPECT_FALSE(first->IsOpen());
    EXPECT_FALSE(first->Close()) << "a closed file has nothing to close";
  }
  auto r = File::Open(f, File::Mode::Read);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->path(), f);
  char buf[16] = {};
  auto n = r->Read(buf, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "hel");
  auto at = r->ReadAt(buf, 5, 6);
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_EQ(std::string(buf, *at), "world");
  n = r->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "lo world!") << "ReadAt leaves the position alone";
  n = r->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  at = r->ReadAt(buf, 4, 10);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(buf, *at), "d!");
  at = r->ReadAt(buf, 4, 100);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 0u);
  EXPECT_EQ(*r->Size(), 12u);
  EXPECT_FALSE(r->Write("x")) << "opened for reading only";
}

TEST_F(PlatformFsTest, FileModesAndMoves) {
  const std::string f = P("f");
  auto created = File::Open(f, File::Mode::CreateNew);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->Write("first"));
  auto twice = File::Open(f, File::Mode::CreateNew);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().op, "open");

  File moved = std::move(*created);
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_FALSE(created->IsOpen());
  EXPECT_FALSE(created->Write("x"));
  File assigned;
  EXPECT_FALSE(assigned.IsOpen());
  assigned = std::move(moved);
  ASSERT_TRUE(assigned.Write(" second"));
  ASSERT_TRUE(assigned.Close());
  EXPECT_EQ(Get(f), "first second");

  auto trunc = File::Open(f, File::Mode::CreateTruncate);
  ASSERT_TRUE(trunc);
  EXPECT_EQ(*trunc->Size(), 0u);
  auto missing = File::Open(P("absent"), File::Mode::Read);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(PlatformFsTest, AbsolutePathIsCleanAndAbsolute) {
  auto dot = AbsolutePath(".");
  ASSERT_TRUE(dot);
  auto empty = AbsolutePath("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, *dot);
  const std::string sep(1, kPathSeparator);
  auto rel = AbsolutePath("x" + sep + ".." + sep + "y" + sep + "." + sep + "z");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, *AbsolutePath("y" + sep + "z"));
  EXPECT_EQ(*rel, (dot->back() == kPathSeparator ? *dot : *dot + sep) + "y" + sep + "z");
  auto abs = AbsolutePath(dir_.path() + sep + "a" + sep + sep + "b" + sep + ".." + sep + "c");
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, dir_.path() + sep + "a" + sep + "c");
  if (kWindowsPaths) {
    EXPECT_EQ(dot->substr(1, 2), ":\\");
  } else {
    EXPECT_EQ(dot->front(), '/');
    EXPECT_EQ(*AbsolutePath("/../a//b/"), "/a/b");
  }
}

TEST_F(PlatformFsTest, SelfExePathAndResolveSymlinks) {
  auto self = SelfExePath();
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_NE(self->find("_tests"), std::string::npos) << *self;
  auto st = Stat(*self);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->is_regular);

  Put(P("f"), "x");
  ASSERT_TRUE(Mkdir(P("d")));
  const std::string sep(1, kPathSeparator);
  auto viaDots = ResolveSymlinks(P("d") + sep + ".." + sep + "f");
  ASSERT_TRUE(viaDots) << viaDots.error().Text();
  auto direct = ResolveSymlinks(P("f"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*viaDots, *direct);
  EXPECT_EQ(Get(*direct), "x");
  auto missing = ResolveSymlinks(P("absent"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST_F(PlatformFsTest, OpenLockedWaitsForTheHolderAndKeepsTheContent) {
  const std::string path = P("run.lock");
  Put(path, "keep");
  bool waited = false;
  auto first = File::OpenLocked(path, [&] { waited = true; });
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(waited);

  std::atomic<bool> acquired{false};
  bool secondWaited = false;
  std::thread second([&] {
    auto lock = File::OpenLocked(path, [&] { secondWaited = true; });
    EXPECT_TRUE(lock) << lock.error().Text();
    acquired = true;
  });
  // The second opener stays blocked while the first holds the lock; closing hands it over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(acquired.load());
  ASSERT_TRUE(first->Close());
  second.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(secondWaited);
  EXPECT_EQ(Get(path), "keep");
}

// The caller hears of the wait before it begins (an updater logs it), and only when there is one.
TEST_F(PlatformFsTest, OpenLockedSaysSoBeforeItWaits) {
  const std::string path = P("said.lock");
  int firstCalls = 0;
  auto first = File::OpenLocked(path, [&] { ++firstCalls; });
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(firstCalls, 0) << "nothing to wait for";

  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool acquired = false;
  std::thread second([&] {
    auto lock = File::OpenLocked(path, [&] {
      std::lock_guard lk(mu);
      ++calls;
      cv.notify_all();
    });
    EXPECT_TRUE(lock) << lock.error().Text();
    std::lock_guard lk(mu);
    acquired = true;
  });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return calls > 0; }));
    EXPECT_FALSE(acquired) << "told while the first still holds the lock";
  }
  ASSERT_TRUE(first->Close());
  second.join();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(acquired);
}

}  // namespace
}  // namespace platform
