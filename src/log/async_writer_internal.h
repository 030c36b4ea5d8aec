// A queued file sink: Write copies the line onto a bounded queue and returns, and one
// drain thread hands the lines to the wrapped writer in order. A full queue either
// blocks the caller or drops the line. Sync is a barrier through the queue that also
// flushes the wrapped writer; Close drains what is queued, then closes the writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "er/er.h"
#include "log/log_internal.h"
#include "log/writer_internal.h"

namespace klog {

// How long Sync waits for room in the queue, and then for its barrier to come through.
struct AsyncLimits {
  std::chrono::milliseconds enqueue{3000};
  std::chrono::milliseconds flush{3000};
};

// (asyncWriter, asyncMsg and their members: the product's shared design names; the members
// the design does not name follow them.)
class asyncWriter final : public outputSink {
 public:
  // Starts the drain thread. buffer <= 0 means defaultAsyncBuffer.
  asyncWriter(std::shared_ptr<FileWriter> w, int buffer, bool drop, AsyncLimits limits = {});
  // Closes (draining the queue) when nobody did.
  ~asyncWriter() override;
  asyncWriter(const asyncWriter&) = delete;
  asyncWriter& operator=(const asyncWriter&) = delete;

  // Queues a copy of line. A full queue blocks, or with drop discards the line silently;
  // both report success. After Close: "io: read/write on closed pipe".
  er::Error Write(std::string_view line) override;
  // Returns once every line queued before it has reached the wrapped writer and that
  // writer has flushed: "log: async enqueue timeout" when the queue stays full,
  // "log: async flush timeout" when the lines do not come through in time (they are
  // still written later). No error, and nothing done, after Close.
  er::Error Sync() override;
  // Stops taking lines, waits for the drain thread to write the queued ones, then closes
  // the wrapped writer and returns its result. Later calls return no error.
  er::Error Close() override;

  // Callers currently waiting for room in the queue (tests).
  std::size_t waitingForRoom();

 private:
  struct Barrier;
  struct asyncMsg {
    std::string data;
    std::shared_ptr<Barrier> barrier;  // set for a Sync barrier, which carries no data
  };
  enum class Push { Queued, Full, Closed };

  // Puts m on the queue, waiting for room until deadline (or forever without one).
  Push push(asyncMsg&& m, bool wait, const std::chrono::steady_clock::time_point* deadline);
  void loop();

  const std::shared_ptr<FileWriter> w;
  const std::size_t capacity;
  const bool drop;
  const AsyncLimits limits;

  // The queue: qmu guards it together with qclosed; a closed queue takes nothing more
  // but is drained to the end.
  std::mutex qmu;
  std::condition_variable notEmpty, notFull;
  std::deque<asyncMsg> ch;
  bool qclosed = false;
  std::size_t waiting = 0;

  std::mutex mu;  // guards closed and the closing of the queue
  bool closed = false;
  std::thread wg;  // the drain thread, joined by Close
};

std::shared_ptr<asyncWriter> newAsyncWriter(std::shared_ptr<FileWriter> w, int buffer, bool drop,
                                            AsyncLimits limits = {});

}  // namespace klog
