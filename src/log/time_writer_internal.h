// A log file that rolls by calendar day. Lines go to the active file (LogPath joined
// with Filename); the first line written on a later local day moves it to an archive
// named after the day this writer opened it (app.log -> app-2025-03-04.log) and starts
// a new active file. Archives older than MaxAge days, and all but the newest
// MaxBackups, are deleted whenever a file is opened. Nothing happens at midnight
// itself: the day is only looked at when a line is written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "er/er.h"
#include "log/log.h"
#include "log/writer_internal.h"
#include "platform/fs.h"

namespace klog {

// (timeRollWriter and its members: the product's shared design names.)
class timeRollWriter final : public FileWriter, public syncer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // cfg must already be completed by withDefaults; clock empty means the system clock.
  timeRollWriter(FileWriterConfig c, Clock timeSource);

  // Appends p to the active file, rolling first when the local day has changed. When
  // the active file cannot be opened nothing is written and the next call tries again.
  er::Error Write(std::string_view p) override;
  // Flushes the active file to storage; no error when none is open.
  er::Error Sync() override;
  // Closes the active file; a later Write reopens it.
  er::Error Close() override;

  // The archive for a date key ("2025-03-04"): base-date.ext in the active file's
  // directory, ".log" standing in for a missing extension.
  std::string datedPath(std::string_view date) const;

 private:
  friend er::Result<std::shared_ptr<timeRollWriter>> newTimeRollWriter(const FileWriterConfig& cfg, Clock clock);

  // Both run with mu held.
  er::Error rotateIfNeeded(std::chrono::system_clock::time_point now);
  void pruneOld(std::chrono::system_clock::time_point now);

  const FileWriterConfig cfg;
  Clock clock;
  std::mutex mu;
  platform::File file;
  std::string curDate;  // date key of the open file
};

// Completes cfg with withDefaults and opens the active file at once; an open failure is
// returned and no writer is made. Tests pass a clock to move through days.
er::Result<std::shared_ptr<timeRollWriter>> newTimeRollWriter(const FileWriterConfig& cfg,
                                                              timeRollWriter::Clock clock = {});

// The date a date key ("2025-03-04") names; none when the text is not in that layout
// or names no calendar date (2025-13-01, 2025-02-30).
std::optional<std::chrono::year_month_day> parseDateKey(std::string_view s);

// The local date key of t: "2025-03-04".
std::string dateKey(std::chrono::system_clock::time_point t);

// Whether an archive dated date (a date key) is past its age limit at now: its local
// midnight lies before now moved back by maxAgeDays calendar days.
bool olderThanDays(std::string_view date, std::chrono::system_clock::time_point now, int maxAgeDays);

}  // namespace klog
