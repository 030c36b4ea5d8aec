/*
 * Hands open files through a bounded queue to worker threads that flush them, or just closes them
 * when one file system sync will follow. The mutex guards the queue, the closing flag and the
 * first error, which later failures do not overwrite.
 */
#include "desktop/archive/durable_files_internal.h"

#include <system_error>
#include <utility>

namespace desktop {

er::Error flushAndClose(platform::File& f) {
  if (er::Error e = er::Lift(f.Flush())) return e;
  (void)f.Close();
  return {};
}

DurableFiles::DurableFiles(std::string root) : root_(std::move(root)), syncAtEnd_(platform::kCanSyncFileSystem) {
  // If the system refuses a thread, those already started carry on; with none, Add flushes in its
  // caller.
  for (int i = 0; !syncAtEnd_ && i < kThreads; ++i) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

DurableFiles::~DurableFiles() { (void)Wait(); }

void DurableFiles::Add(platform::File f) {
  if (threads_.empty()) {
    er::Error err = syncAtEnd_ ? er::Lift(f.Close()) : flushAndClose(f);
    std::lock_guard lk(mu_);
    if (err && !err_) err_ = std::move(err);
    return;
  }
  std::unique_lock lk(mu_);
  room_.wait(lk, [&] { return queue_.size() < kMaxWaiting; });
  queue_.push_back(std::move(f));
  work_.notify_one();
}

er::Error DurableFiles::Error() {
  std::lock_guard lk(mu_);
  return err_;
}

er::Error DurableFiles::Wait() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Emptied so that a second Wait, such as the destructor's after Finish, joins nothing.
  threads_.clear();
  return Error();
}

er::Error DurableFiles::Finish() {
  if (er::Error err = Wait()) return err;
  if (syncAtEnd_) return er::Lift(platform::SyncFileSystem(root_));
  return {};
}

void DurableFiles::loop() {
  for (;;) {
    std::unique_lock lk(mu_);
    work_.wait(lk, [&] { return closing_ || !queue_.empty(); });
    // The queue can be empty here only when closing, so files still waiting are flushed before the
    // thread ends.
    if (queue_.empty()) return;
    platform::File f = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    lk.unlock();
    er::Error err = flushAndClose(f);
    lk.lock();
    if (err && !err_) err_ = std::move(err);
  }
}

}  // namespace desktop
