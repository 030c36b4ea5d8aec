// A log file that rolls by size: when a line would take the file past its limit, the file is
// moved to a backup named after the local time of the roll (update-2025-03-04T09-05-07.042.log
// beside update.log) and a new one starts. The newest backups are kept and the rest deleted: after
// a roll by a background thread, and for the first open at the first roll or within the first
// Sync, whichever comes first (a thread started with the first line cost the launcher about a
// millisecond of its application's start). The file is opened on the first write, not before;
// each line is one system write, with no buffering. Sync waits for the clean-up asked for so far:
// a program that syncs its log before it returns from main never ends while that thread is busy
// in the file system (on Windows, ExitProcess kills such a thread wherever it stands, locks held
// and all).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "er/er.h"
#include "log/writer_internal.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace klog {

class SizeRotatingWriter final : public FileWriter, public syncer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // maxBytes: the size limit; maxBackups: rolled files kept (0 keeps all).
  SizeRotatingWriter(std::string path, std::uint64_t maxBytes, int maxBackups, Clock clock = {});
  ~SizeRotatingWriter() override;
  SizeRotatingWriter(const SizeRotatingWriter&) = delete;
  SizeRotatingWriter& operator=(const SizeRotatingWriter&) = delete;

  er::Error Write(std::string_view p) override;
  er::Error Close() override;
  // Nothing is buffered; runs the clean-up the first open calls for, if no roll has yet,
  // and returns once the clean-up requested so far has run.
  er::Error Sync() override;

  // The backup name for a roll at local time t, in the file's directory.
  static std::string backupName(const std::string& path, const platform::LocalTime& t);
  // Waits until the clean-up thread has handled every request so far.
  void waitForCleanup();

 private:
  er::Error openExistingOrNew(std::size_t writeLen);
  er::Error openNew();
  er::Error roll();
  void requestCleanup();
  void cleanupLoop();
  void cleanupOnce();

  const std::string path_;
  const std::uint64_t maxBytes_;
  const int maxBackups_;
  Clock clock_;

  std::mutex mu_;
  platform::File file_;
  std::uint64_t size_ = 0;
  bool started_ = false;
  bool firstCleanupDue_ = false;  // the first open's clean-up, until a roll or Sync starts it

  std::mutex cleanMu_;
  std::condition_variable cleanCv_;
  std::uint64_t cleanRequested_ = 0, cleanDone_ = 0;
  bool stop_ = false;
  std::thread cleaner_;
};

}  // namespace klog
