/*
 * Exercises the day-rolling log writer under a clock the tests control: the writer asks a callback
 * for the time, and a test moves to another day by assigning now_. No timer is involved, as the
 * next Write notices the new date, renames the active file to a dated archive and starts a fresh
 * one. Old archives are pruned both when a writer is opened and after such a change. The tests
 * then list or read the temporary directory to see what is left. Dates are local calendar days.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "error_matchers.h"
#include "log/time_writer_internal.h"
#include "test_util.h"

namespace {

using ktest::Succeeded;
using std::chrono::system_clock;

// The instant of a local wall-clock time.
system_clock::time_point at(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2025 is stored as 125 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 would shift
  // summer times by an hour in zones that have it.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// Every test gets its own fixture object, and with it an empty directory and a clock set back to
// 09:00 on 4 March 2025.
class LogTimeWriterTest : public ::testing::Test {
 protected:
  ktest::TempDir dir_{"dayroll"};
  system_clock::time_point now_ = at(2025, 3, 4, 9);

  // A maxBackups of 0 does not mean "keep none" but the default of 10, and a maxAge of 0 means no
  // age limit.
  klog::FileWriterConfig config(const std::string& filename = "app.log", int maxBackups = 0, int maxAge = 0) {
    klog::FileWriterConfig c;
    c.LogPath = dir_.path();
    c.Filename = filename;
    c.RollType = "time";
    c.MaxBackups = maxBackups;
    c.MaxAge = maxAge;
    return c;
  }

  std::shared_ptr<klog::timeRollWriter> open(const klog::FileWriterConfig& c) {
    // The callback reads now_ each time it is called, so later assignments take effect in a writer
    // that is already open. It holds this, so the writer must not be used after the fixture is
    // gone.
    auto w = klog::newTimeRollWriter(c, [this] { return now_; });
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Text());
    // Null on failure lets the caller's ASSERT_TRUE end the test before the writer is used.
    return w ? *w : nullptr;
  }

  // Callers compare the result with a fixed list, so they count on entries sorted by name: "app"
  // comes before "app-2025-03-04.log", and that before "app.log", because '-' sorts before '.'. A
  // failed listing gives an empty vector.
  std::vector<std::string> names(const std::string& sub = "") {
    std::vector<std::string> out;
    if (auto l = platform::ListDir(sub.empty() ? dir_.path() : dir_ / sub)) {
      for (const auto& e : *l) out.push_back(e.name);
    }
    return out;
  }

  // Archives named base-<date><ext> for the dates, each holding its own name.
  void makeArchives(const std::string& base, const std::string& ext, const std::vector<std::string>& dates) {
    for (const auto& d : dates) ktest::writeFile(dir_ / (base + "-" + d + ext), d);
  }
};

TEST_F(LogTimeWriterTest, FirstLineOfANewDayArchivesTheOldFile) {
  auto w = open(config("app.log", 1));
  ASSERT_TRUE(w);
  EXPECT_EQ(ktest::readFile(dir_ / "app.log"), "") << "the active file is opened at once";
  ASSERT_THAT(w->Write("a\n"), Succeeded());
  // One second before midnight is still the same day, so the line must join the first one without
  // a new file.
  now_ = at(2025, 3, 4, 23, 59, 59);
  ASSERT_THAT(w->Write("b\n"), Succeeded());
  EXPECT_EQ(names(), std::vector<std::string>{"app.log"});

  now_ = at(2025, 3, 5, 0, 0, 1);
  ASSERT_THAT(w->Write("c\n"), Succeeded());
  EXPECT_EQ(ktest::readFile(dir_ / "app-2025-03-04.log"), "a\nb\n");
  EXPECT_EQ(ktest::readFile(dir_ / "app.log"), "c\n");

  // A day without lines leaves no archive; the next change prunes down to one backup.
  now_ = at(2025, 3, 7, 8);
  // The active file has been in use since 5 March, so the archive gets that date and not
  // yesterday's, 6 March. That makes two archives, and the limit of 1 removes the one from 4
  // March.
  ASSERT_THAT(w->Write("d\n"), Succeeded());
  EXPECT_EQ(names(), (std::vector<std::string>{"app-2025-03-05.log", "app.log"}));
  EXPECT_EQ(ktest::readFile(dir_ / "app-2025-03-05.log"), "c\n");
  EXPECT_EQ(ktest::readFile(dir_ / "app.log"), "d\n");
}

TEST_F(LogTimeWriterTest, StartingOnALaterDayAppendsAndArchivesUnderTheStartDay) {
  // A file left by an earlier run. The writer does not look at its age, so the old line is
  // archived under 4 March, the day the writer started.
  ktest::writeFile(dir_ / "app.log", "from march 1st\n");
  auto w = open(config());
  ASSERT_TRUE(w);
  ASSERT_THAT(w->Write("march 4th\n"), Succeeded());
  EXPECT_EQ(ktest::readFile(dir_ / "app.log"), "from march 1st\nmarch 4th\n");
  now_ = at(2025, 3, 5);
  ASSERT_THAT(w->Write("march 5th\n"), Succeeded());
  EXPECT_EQ(ktest::readFile(dir_ / "app-2025-03-04.log"), "from march 1st\nmarch 4th\n");
  EXPECT_EQ(ktest::readFile(dir_ / "app.log"), "march 5th\n");
}

TEST_F(LogTimeWriterTest, ArchiveNames) {
  struct Case {
    const char* filename;
    const char* archive;  // relative to LogPath
  } cases[] = {
      {"app.log", "app-2025-03-04.log"},
      {"app", "app-2025-03-04.log"},  // no extension: ".log" is added
      {"my.app.txt", "my.app-2025-03-04.txt"},
      {"logs.d/app", "logs.d/app-2025-03-04.log"},  // a dot before the last separator is no extension
      {"sub/app.json", "sub/app-2025-03-04.json"},
  };
  for (const auto& c : cases) {
    // The object is built directly, with defaults filled in, because only the naming is tested. No
    // file is opened, and an empty clock will do since the date is passed in.
    klog::timeRollWriter w(config(c.filename).withDefaults(), {});
    EXPECT_EQ(w.datedPath("2025-03-04"), dir_ / c.archive) << c.filename;
  }
}

TEST_F(LogTimeWriterTest, ExtensionlessFileRollsToDotLog) {
  auto w = open(config("app"));
  ASSERT_TRUE(w);
  ASSERT_THAT(w->Write("x\n"), Succeeded());
  now_ = at(2025, 3, 5);
  ASSERT_THAT(w->Write("y\n"), Succeeded());
  // Only the archive gains an extension; the active file keeps its bare name.
  EXPECT_EQ(names(), (std::vector<std::string>{"app", "app-2025-03-04.log"}));
}

TEST_F(LogTimeWriterTest, KeepsTheTenNewestValidArchives) {
  std::vector<std::string> dates;
  // Twelve archives against a limit of 10, so exactly the two oldest, 1 and 2 February, have to
  // go.
  for (int d = 1; d <= 12; ++d) dates.push_back(base::Sprintf("2025-02-%02d", d));
  makeArchives("app", ".log", dates);
  // Look-alikes that are not archives of this writer: never deleted.
  ktest::writeFile(dir_ / "app-old.log", "");
  // Month 13 and 30 February have the right shape but are no real dates, and "1-01" lacks a digit,
  // so both shape and calendar have to be checked.
  ktest::writeFile(dir_ / "app-2025-13-01.log", "");
  ktest::writeFile(dir_ / "app-2025-02-30.log", "");
  ktest::writeFile(dir_ / "app-2025-1-01.log", "");
  ktest::writeFile(dir_ / "app-2020-01-01.txt", "");
  ktest::writeFile(dir_ / "other-2020-01-01.log", "");
  // A directory with a perfect archive name and the oldest date of all: treated as an archive, it
  // would be the first to be deleted.
  ASSERT_TRUE(platform::Mkdir(dir_ / "app-2020-01-01.log").has_value());

  // Opening is enough to prune; no line has to be written.
  ASSERT_TRUE(open(config()));  // MaxBackups 0 means 10
  const auto left = names();
  for (const auto& gone : {"app-2025-02-01.log", "app-2025-02-02.log"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
  }
  for (int d = 3; d <= 12; ++d) {
    const std::string kept = base::Sprintf("app-2025-02-%02d.log", d);
    EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
  }
  for (const auto& kept : {"app-old.log", "app-2025-13-01.log", "app-2025-02-30.log", "app-2025-1-01.log",
                           "app-2020-01-01.txt", "other-2020-01-01.log", "app-2020-01-01.log", "app.log"}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
  }
}

TEST_F(LogTimeWriterTest, PrunesArchivesWhereverItMakesThem) {
  // Both an extension-less name (archives get ".log") and a name with a directory part
  // (archives go beside the active file) are pruned like any other.
  std::vector<std::string> dates;
  for (int d = 1; d <= 4; ++d) dates.push_back(base::Sprintf("2025-02-%02d", d));

  makeArchives("app", ".log", dates);
  // Of the archives from 1 to 4 February, a limit of 2 keeps the 3rd and 4th.
  ASSERT_TRUE(open(config("app", 2)));
  EXPECT_EQ(names(), (std::vector<std::string>{"app", "app-2025-02-03.log", "app-2025-02-04.log"}));

  ASSERT_TRUE(platform::MkdirAll(dir_ / "sub").has_value());
  makeArchives("sub/x", ".log", dates);
  // With a limit of 3, only the archive from 1 February goes.
  ASSERT_TRUE(open(config("sub/x.log", 3)));
  EXPECT_EQ(names("sub"),
            (std::vector<std::string>{"x-2025-02-02.log", "x-2025-02-03.log", "x-2025-02-04.log", "x.log"}));
}

TEST_F(LogTimeWriterTest, MaxAgeCutsOffAtTheSameClockTime) {
  // 15:00 on 10 March with a 7-day limit: the cut-off is 15:00 on 3 March.
  now_ = at(2025, 3, 10, 15);
  // An archive's date stands for midnight at its start. So 3 March, 00:00, lies before the cut-off
  // and goes, while 4 March stays. A date in the future, 20 March, is not old and stays too.
  makeArchives("app", ".log", {"2025-03-02", "2025-03-03", "2025-03-04", "2025-03-09", "2025-03-20"});
  ASSERT_TRUE(open(config("app.log", 0, 7)));
  EXPECT_EQ(names(),
            (std::vector<std::string>{"app-2025-03-04.log", "app-2025-03-09.log", "app-2025-03-20.log", "app.log"}));
}

TEST_F(LogTimeWriterTest, AgeLimitGoesFirstThenTheCount) {
  now_ = at(2025, 3, 10, 15);
  // The age limit removes 1 March, as the cut-off is 15:00 on 3 March. Three archives remain, and
  // the limit of 2 then removes 5 March.
  makeArchives("app", ".log", {"2025-03-01", "2025-03-05", "2025-03-06", "2025-03-07"});
  ASSERT_TRUE(open(config("app.log", 2, 7)));
  EXPECT_EQ(names(), (std::vector<std::string>{"app-2025-03-06.log", "app-2025-03-07.log", "app.log"}));
}

TEST(LogTimeWriterAgeTest, OlderThanDays) {
  // An archive is older when midnight of its date lies before now minus maxAge days. Noon on 2
  // March less 3 days is noon on 27 February, so that date is older and 28 February is not.
  struct Case {
    const char* date;
    system_clock::time_point now;
    int maxAge;
    bool older;
  } cases[] = {
      {"2025-03-03", at(2025, 3, 10, 15), 7, true},
      {"2025-03-04", at(2025, 3, 10, 15), 7, false},
      {"2025-03-03", at(2025, 3, 10, 0, 0, 0), 7, false},  // midnight is not before midnight
      {"2025-03-03", at(2025, 3, 10, 0, 0, 1), 7, true},
      {"2025-02-27", at(2025, 3, 2, 12), 3, true},  // across a month end
      {"2025-02-28", at(2025, 3, 2, 12), 3, false},
      {"2024-02-29", at(2025, 3, 1, 12), 366, true},  // leap day, a year back
      {"2024-02-29", at(2025, 3, 1, 12), 367, false},
      {"2025-03-03", at(2025, 3, 10, 15), 0, false},  // no age limit
      {"2025-13-01", at(2025, 3, 10, 15), 7, false},  // not a date
  };
  for (const auto& c : cases) {
    // Text that is no date counts as not older, which keeps unknown files from being deleted by
    // age.
    EXPECT_EQ(klog::olderThanDays(c.date, c.now, c.maxAge), c.older) << c.date << " max " << c.maxAge;
  }
}

TEST_F(LogTimeWriterTest, CloseSyncAndReopen) {
  auto w = open(config());
  ASSERT_TRUE(w);
  ASSERT_THAT(w->Write("one\n"), Succeeded());
  EXPECT_THAT(w->Sync(), Succeeded());
  EXPECT_THAT(w->Close(), Succeeded());
  EXPECT_THAT(w->Sync(), Succeeded()) << "nothing open: nothing to flush";
  EXPECT_THAT(w->Close(), Succeeded());
  // Writing after Close opens the file again and appends, so the first line must still be there.
  ASSERT_THAT(w->Write("two\n"), Succeeded());
  EXPECT_EQ(ktest::readFile(dir_ / "app.log"), "one\ntwo\n");
}

TEST_F(LogTimeWriterTest, OpenFailuresAreReportedAndRetried) {
  ASSERT_TRUE(platform::Mkdir(dir_ / "blocked.log").has_value());
  // Calls the factory directly, because the fixture's open() would report the expected error as a
  // test failure.
  auto failed = klog::newTimeRollWriter(config("blocked.log"), [this] { return now_; });
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().Sys(), nullptr) << failed.error().Text();

  auto w = open(config());
  ASSERT_TRUE(w);
  // Closing first forces the next Write to open the file again, which is the step the directory
  // then blocks.
  ASSERT_THAT(w->Close(), Succeeded());
  ASSERT_TRUE(platform::Remove(dir_ / "app.log").has_value());
  ASSERT_TRUE(platform::Mkdir(dir_ / "app.log").has_value());
  // Write returns something that is true when it holds an error, so this line expects a failure.
  EXPECT_TRUE(w->Write("lost\n"));
  ASSERT_TRUE(platform::Remove(dir_ / "app.log").has_value());
  // The failed attempt must not leave the writer stuck: this call tries the open again. The lost
  // line was not kept for later, so only the new one is in the file.
  ASSERT_THAT(w->Write("kept\n"), Succeeded());
  EXPECT_EQ(ktest::readFile(dir_ / "app.log"), "kept\n");
}

TEST_F(LogTimeWriterTest, LinesFromManyThreadsStayWhole) {
  auto w = open(config());
  ASSERT_TRUE(w);
  // All lines are equal, so the order in which threads get their turn does not matter, while a
  // torn, mixed or missing line changes the file.
  const std::string line = std::string(200, 'z') + "\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_THAT(w->Write(line), Succeeded());
    });
  }
  // The threads use w and line by reference, so they must finish before the file is read and
  // before those go out of scope.
  for (auto& t : threads) t.join();
  std::string all;
  for (int i = 0; i < 400; ++i) all += line;
  EXPECT_EQ(ktest::readFile(dir_ / "app.log"), all);
}

}  // namespace
