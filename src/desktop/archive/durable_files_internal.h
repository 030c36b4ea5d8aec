// Making the files written into a staging directory durable before the directory is renamed into
// place: a crash must never publish a version directory with empty or partial files in it. Both
// ways of filling a staging directory (unpacking an archive, applying a delta) use this.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "er/er.h"
#include "platform/fs.h"

namespace desktop {

// Flushes f to stable storage and closes it; the flush's error.
er::Error flushAndClose(platform::File& f);

// The files of one staging directory, made durable together. Where the whole file system can be
// synced (natively), files are only closed as they are added and Finish syncs once: one journal
// commit instead of one per file. Elsewhere (Windows) each file is flushed on one of a few
// threads, so that flushes in flight together share commits and overlap the writing of the next
// files. Without threads every file is flushed as it is added.
class DurableFiles {
 public:
  // root: the staging directory, absolute.
  explicit DurableFiles(std::string root);
  DurableFiles(const DurableFiles&) = delete;
  DurableFiles& operator=(const DurableFiles&) = delete;
  ~DurableFiles();

  // Takes f, written under root and still open; waits while too many files are waiting, so few
  // handles are open at once.
  void Add(platform::File f);
  // The first failure so far.
  er::Error Error();
  // Waits until every file added is flushed (or closed) and returns the first failure; for the
  // failure paths of the callers, which need no durable result.
  er::Error Wait();
  // Wait, then, where the file system is synced instead, that sync: every file added is on disk.
  er::Error Finish();

 private:
  static constexpr int kThreads = 8;
  static constexpr std::size_t kMaxWaiting = 32;

  void loop();

  const std::string root_;
  const bool syncAtEnd_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<platform::File> queue_;
  bool closing_ = false;
  er::Error err_;
  std::vector<std::thread> threads_;
};

}  // namespace desktop
