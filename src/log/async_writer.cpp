#include "log/async_writer_internal.h"

namespace klog {

// A one-shot signal from the drain thread to one Sync. Shared, so a Sync that gave up
// waiting leaves it safely to the drain thread.
struct asyncWriter::Barrier {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

asyncWriter::asyncWriter(std::shared_ptr<FileWriter> writer, int buffer, bool dropWhenFull, AsyncLimits l)
    : w(std::move(writer)),
      capacity(static_cast<std::size_t>(buffer > 0 ? buffer : defaultAsyncBuffer)),
      drop(dropWhenFull),
      limits(l) {
  wg = std::thread([this] { loop(); });
}

asyncWriter::~asyncWriter() { (void)Close(); }

std::shared_ptr<asyncWriter> newAsyncWriter(std::shared_ptr<FileWriter> w, int buffer, bool drop, AsyncLimits limits) {
  return std::make_shared<asyncWriter>(std::move(w), buffer, drop, limits);
}

asyncWriter::Push asyncWriter::push(asyncMsg&& m, bool wait, const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock lk(qmu);
  if (wait) {
    ++waiting;
    auto room = [&] { return qclosed || ch.size() < capacity; };
    bool ok = true;
    if (deadline) {
      ok = notFull.wait_until(lk, *deadline, room);
    } else {
      notFull.wait(lk, room);
    }
    --waiting;
    if (!ok) return Push::Full;
  }
  // A Close that slipped in between the caller's closed check and this enqueue wins:
  // the line is refused rather than put on a queue nobody reads any more.
  if (qclosed) return Push::Closed;
  if (ch.size() >= capacity) return Push::Full;
  ch.push_back(std::move(m));
  notEmpty.notify_one();
  return Push::Queued;
}

std::size_t asyncWriter::waitingForRoom() {
  std::lock_guard lk(qmu);
  return waiting;
}

er::Error asyncWriter::Write(std::string_view line) {
  asyncMsg m{std::string(line), nullptr};  // the caller may reuse its buffer at once
  {
    std::lock_guard lk(mu);
    if (closed) return er::Errorf("io: read/write on closed pipe");
  }
  if (push(std::move(m), !drop, nullptr) == Push::Closed) return er::Errorf("io: read/write on closed pipe");
  return {};  // a dropped line is not reported
}

er::Error asyncWriter::Sync() {
  {
    std::lock_guard lk(mu);
    if (closed) return {};
  }
  auto b = std::make_shared<Barrier>();
  const auto enqueueBy = std::chrono::steady_clock::now() + limits.enqueue;
  switch (push(asyncMsg{{}, b}, true, &enqueueBy)) {
    case Push::Closed:
      return {};  // closed meanwhile: Close drains and flushes anyway
    case Push::Full:
      return er::Errorf("log: async enqueue timeout");
    case Push::Queued:
      break;
  }
  std::unique_lock lk(b->m);
  if (!b->cv.wait_for(lk, limits.flush, [&] { return b->done; })) return er::Errorf("log: async flush timeout");
  return {};
}

void asyncWriter::loop() {
  for (;;) {
    asyncMsg m;
    {
      std::unique_lock lk(qmu);
      notEmpty.wait(lk, [&] { return qclosed || !ch.empty(); });
      if (ch.empty()) return;  // closed and drained
      m = std::move(ch.front());
      ch.pop_front();
      notFull.notify_one();
    }
    if (m.barrier) {
      (void)syncIfAble(*w);
      {
        std::lock_guard lk(m.barrier->m);
        m.barrier->done = true;
      }
      m.barrier->cv.notify_all();
    } else if (!m.data.empty()) {
      (void)w->Write(m.data);  // nobody to tell here: a line the writer refuses is lost
    }
  }
}

er::Error asyncWriter::Close() {
  {
    std::lock_guard lk(mu);
    if (closed) return {};
    closed = true;
    std::lock_guard qlk(qmu);
    qclosed = true;
    notEmpty.notify_all();
    notFull.notify_all();  // waiting writers give up; what is queued stays
  }
  if (wg.joinable()) wg.join();
  return w->Close();
}

}  // namespace klog
