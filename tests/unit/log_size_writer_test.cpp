#include <gtest/gtest.h>

#include "error_matchers.h"
#include "log/log_internal.h"
#include "log/size_writer_internal.h"
#include "test_util.h"

namespace {

using ktest::Succeeded;
using namespace std::chrono;

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  if (auto l = platform::ListDir(dir)) {
    for (const auto& e : *l) out.push_back(e.name);
  }
  return out;
}

TEST(SizeWriterTest, BackupNameUsesLocalTimeStamp) {
  const platform::LocalTime t{2025, 3, 4, 9, 5, 7, 42};
  const std::string dir = base::path::Join({"x", "log"});
  EXPECT_EQ(klog::SizeRotatingWriter::backupName(base::path::Join({dir, "update.log"}), t),
            base::path::Join({dir, "update-2025-03-04T09-05-07.042.log"}));
  EXPECT_EQ(base::path::Base(klog::SizeRotatingWriter::backupName(base::path::Join({dir, "noext"}), t)),
            "noext-2025-03-04T09-05-07.042");
}

TEST(SizeWriterTest, RollsAtTheLimitAndKeepsFiveBackups) {
  ktest::TempDir dir("roll");
  const std::string path = dir / "update.log";
  // Each roll happens one second later than the one before.
  auto now = system_clock::now();
  klog::SizeRotatingWriter w(path, 100, 5, [&] { return now += seconds(1); });

  const std::string line(40, 'x');
  ASSERT_THAT(w.Write(line), Succeeded());
  ASSERT_THAT(w.Write(line), Succeeded());
  EXPECT_EQ(names(dir.path()).size(), 1u) << "80 bytes fit under the limit of 100";
  ASSERT_THAT(w.Write(line), Succeeded());  // 120 > 100: roll first
  EXPECT_EQ(names(dir.path()).size(), 2u);
  EXPECT_EQ(ktest::readFile(path), line);

  for (int i = 0; i < 12; ++i) ASSERT_THAT(w.Write(std::string(60, 'y')), Succeeded());  // every write rolls
  w.waitForCleanup();
  const auto left = names(dir.path());
  ASSERT_EQ(left.size(), 6u) << "the live file and five backups";
  // The oldest backups went: the newest five remain.
  int backups = 0;
  for (const auto& n : left) {
    if (n == "update.log") continue;
    ++backups;
    EXPECT_EQ(n.rfind("update-", 0), 0u);
    EXPECT_EQ(n.size(), std::string("update-2025-03-04T09-05-07.042.log").size()) << n;
  }
  EXPECT_EQ(backups, 5);
}

TEST(SizeWriterTest, ExistingFileNearTheLimitRollsOnFirstWrite) {
  ktest::TempDir dir("roll");
  const std::string path = dir / "a.log";
  ktest::writeFile(path, std::string(90, 'o'));
  ktest::writeFile(dir / "a-2020-01-01T00-00-00.000.log", "old");
  ktest::writeFile(dir / "a-notastamp.log", "keep");
  ktest::writeFile(dir / "b-2020-01-01T00-00-00.000.log", "other");
  klog::SizeRotatingWriter w(path, 100, 1);
  ASSERT_THAT(w.Write(std::string(10, 'n')), Succeeded());  // 90 + 10 reaches the limit
  w.waitForCleanup();
  EXPECT_EQ(ktest::readFile(path), std::string(10, 'n'));
  const auto left = names(dir.path());
  // One backup kept (the fresh one); foreign and malformed names are left alone.
  EXPECT_EQ(left.size(), 4u);
  EXPECT_FALSE(platform::Stat(dir / "a-2020-01-01T00-00-00.000.log").has_value());
  EXPECT_TRUE(platform::Stat(dir / "a-notastamp.log").has_value());
  EXPECT_TRUE(platform::Stat(dir / "b-2020-01-01T00-00-00.000.log").has_value());
}

// Names in the backup layout whose stamp is no real time are not backups: they neither
// count towards the limit (ranked newest, they would push real backups out) nor are
// they deleted.
TEST(SizeWriterTest, StampsThatAreNoRealTimeAreNotBackups) {
  ktest::TempDir dir("roll");
  const std::string path = dir / "a.log";
  ktest::writeFile(path, std::string(90, 'o'));
  const std::vector<std::string> strays = {
      "a-2099-99-99T99-99-99.999.log",  // nothing in range
      "a-2099-13-01T00-00-00.000.log",  // month 13
      "a-2099-02-30T00-00-00.000.log",  // 30 February
      "a-2099-01-01T24-00-00.000.log",  // hour 24
      "a-2099-01-01T00-60-00.000.log",  // minute 60
      "a-2099-01-01T00-00-60.000.log",  // second 60
      "a-2099-99-99T99-99-99.999.log.gz",
  };
  for (const auto& n : strays) ktest::writeFile(dir / n, "stray");
  for (const char* n :
       {"a-2020-01-01T00-00-00.000.log", "a-2020-01-02T23-59-59.999.log", "a-2020-02-29T12-30-45.500.log"}) {
    ktest::writeFile(dir / n, "old");
  }

  klog::SizeRotatingWriter w(path, 100, 2);
  ASSERT_THAT(w.Write(std::string(10, 'n')), Succeeded());  // rolls: the new backup and the newest old one stay
  w.waitForCleanup();
  for (const auto& n : strays) EXPECT_TRUE(platform::Stat(dir / n).has_value()) << n;
  EXPECT_TRUE(platform::Stat(dir / "a-2020-02-29T12-30-45.500.log").has_value());
  EXPECT_FALSE(platform::Stat(dir / "a-2020-01-02T23-59-59.999.log").has_value());
  EXPECT_FALSE(platform::Stat(dir / "a-2020-01-01T00-00-00.000.log").has_value());
  EXPECT_EQ(names(dir.path()).size(), strays.size() + 3) << "the strays, two backups and the live file";
}

// Two writers on one file stand for two processes logging to it (a second updater
// waiting for the update lock): every line of both stays, whichever made the file.
TEST(SizeWriterTest, TwoWritersOnOneFileKeepEachOthersLines) {
  ktest::TempDir dir("roll");
  const std::string path = dir / "update.log";
  klog::SizeRotatingWriter first(path, 1000, 5);
  klog::SizeRotatingWriter second(path, 1000, 5);
  ASSERT_THAT(first.Write("first 1\n"), Succeeded());  // makes the file
  ASSERT_THAT(second.Write("second 1\n"), Succeeded());
  ASSERT_THAT(first.Write("first 2\n"), Succeeded());
  ASSERT_THAT(second.Write("second 2\n"), Succeeded());
  EXPECT_EQ(ktest::readFile(path), "first 1\nsecond 1\nfirst 2\nsecond 2\n");
}

TEST(SizeWriterTest, AppendsToAnExistingSmallFileAndRefusesHugeLines) {
  ktest::TempDir dir("roll");
  const std::string path = dir / "a.log";
  ktest::writeFile(path, "first\n");
  klog::SizeRotatingWriter w(path, 20, 5);
  ASSERT_THAT(w.Write("second\n"), Succeeded());
  EXPECT_EQ(ktest::readFile(path), "first\nsecond\n");
  const er::Error e = w.Write(std::string(21, 'z'));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "write length 21 exceeds maximum file size 20");
  EXPECT_EQ(ktest::readFile(path), "first\nsecond\n");
}

// The first open's clean-up waits for the program's Sync, so that no thread starts before the
// launcher has started the application. The programs sync their log as the last thing before
// they end; a clean-up still deleting backups then would be killed halfway (Windows ends every
// other thread at ExitProcess), so Sync waits for it.
TEST(SizeWriterTest, SyncOfTheShellsSinkRunsTheFirstCleanupAndWaitsForIt) {
  ktest::TempDir dir("roll");
  for (int i = 0; i < 40; ++i) {
    ktest::writeFile(dir / ("a-2020-01-01T00-00-" + std::to_string(10 + i) + ".000.log"), "old");
  }
  klog::FileWriterConfig cfg;
  cfg.LogPath = dir.path();
  cfg.Filename = "a.log";
  cfg.WriteMode = klog::WriteModeSync;
  cfg.RollType = std::string(klog::kRollSize);
  cfg.MaxBackups = 5;
  auto sink = klog::openFileSink(cfg);
  ASSERT_TRUE(sink.has_value());
  ASSERT_THAT((*sink)->Write("first line\n"), Succeeded());
  ASSERT_THAT((*sink)->Write("second line\n"), Succeeded());
  EXPECT_EQ(names(dir.path()).size(), 41u) << "no clean-up before Sync";
  ASSERT_THAT((*sink)->Sync(), Succeeded());
  EXPECT_EQ(names(dir.path()).size(), 6u) << "the live file and five backups, right after Sync";
  ASSERT_THAT((*sink)->Close(), Succeeded());
}

}  // namespace
