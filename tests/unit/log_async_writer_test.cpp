#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "error_matchers.h"
#include "log/async_writer_internal.h"
#include "test_util.h"

namespace {

using ktest::Succeeded;
using namespace std::chrono_literals;

// A wrapped writer that records what reaches it and can be held shut, so a test can
// fill the queue behind it.
class GateWriter final : public klog::FileWriter, public klog::syncer {
 public:
  er::Error Write(std::string_view p) override {
    std::unique_lock lk(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !shut_; });
    events_.emplace_back(p);
    return {};
  }
  er::Error Sync() override {
    std::lock_guard lk(m_);
    events_.emplace_back("<sync>");
    return {};
  }
  er::Error Close() override {
    std::lock_guard lk(m_);
    events_.emplace_back("<close>");
    return {};
  }

  void shut() {
    std::lock_guard lk(m_);
    shut_ = true;
  }
  void open() {
    {
      std::lock_guard lk(m_);
      shut_ = false;
    }
    cv_.notify_all();
  }
  // Waits until the drain thread is inside Write for the n-th time.
  void waitEntered(int n) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lk(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool shut_ = false;
  int entered_ = 0;
  std::vector<std::string> events_;
};

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

void spinUntil(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

class LogAsyncWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<GateWriter> gate_ = std::make_shared<GateWriter>();

  // Holds the writer shut with line "0" inside it and lines 1..queued on the queue.
  void fillBehindShutWriter(klog::asyncWriter& w, int queued) {
    gate_->shut();
    ASSERT_THAT(w.Write("0"), Succeeded());
    gate_->waitEntered(1);
    for (const auto& l : numbered(1, queued)) ASSERT_THAT(w.Write(l), Succeeded());
  }
};

TEST_F(LogAsyncWriterTest, LinesArriveInOrderAndSyncIsABarrier) {
  auto w = klog::newAsyncWriter(gate_, 0, false);
  std::string reused;
  for (const auto& l : numbered(1, 100)) {
    reused = l;
    ASSERT_THAT(w->Write(reused), Succeeded());
    reused = "overwritten";  // the queue holds its own copy
  }
  ASSERT_THAT(w->Write(""), Succeeded());  // an empty line reaches nobody
  ASSERT_THAT(w->Sync(), Succeeded());
  auto want = numbered(1, 100);
  want.push_back("<sync>");
  EXPECT_EQ(gate_->events(), want);
  ASSERT_THAT(w->Close(), Succeeded());
  want.push_back("<close>");
  EXPECT_EQ(gate_->events(), want);
}

TEST_F(LogAsyncWriterTest, DropModeDiscardsTheLineThatFindsTheQueueFull) {
  auto w = klog::newAsyncWriter(gate_, klog::defaultAsyncBuffer, true);
  fillBehindShutWriter(*w, 256);
  EXPECT_THAT(w->Write("dropped"), Succeeded()) << "a dropped line is still reported as written";
  EXPECT_EQ(w->waitingForRoom(), 0u);
  gate_->open();
  ASSERT_THAT(w->Close(), Succeeded());
  auto want = numbered(0, 256);
  want.push_back("<close>");
  EXPECT_EQ(gate_->events(), want);
}

TEST_F(LogAsyncWriterTest, BlockingModeWaitsForRoom) {
  auto w = klog::newAsyncWriter(gate_, 0, false);
  fillBehindShutWriter(*w, 256);
  std::atomic<bool> returned{false};
  std::thread late([&] {
    EXPECT_THAT(w->Write("257"), Succeeded());
    returned = true;
  });
  spinUntil([&] { return w->waitingForRoom() == 1; });
  EXPECT_FALSE(returned) << "the queue is full, so the line must wait";
  gate_->open();
  late.join();
  ASSERT_THAT(w->Close(), Succeeded());
  auto want = numbered(0, 257);
  want.push_back("<close>");
  EXPECT_EQ(gate_->events(), want);
}

TEST_F(LogAsyncWriterTest, SyncGivesUpAfterItsLimits) {
  struct Case {
    int queued;  // lines behind the one the writer holds
    bool drop;
    const char* want;
  } cases[] = {
      {256, true, "log: async enqueue timeout"},  // a Sync is never dropped: it waits for room
      {256, false, "log: async enqueue timeout"},
      {3, true, "log: async flush timeout"},
  };
  for (const auto& c : cases) {
    gate_ = std::make_shared<GateWriter>();
    auto w = klog::newAsyncWriter(gate_, 0, c.drop, klog::AsyncLimits{20ms, 20ms});
    fillBehindShutWriter(*w, c.queued);
    const er::Error e = w->Sync();
    ASSERT_TRUE(e) << c.want;
    EXPECT_EQ(e.Text(), c.want);
    // The lines are not lost: once the writer moves again they all arrive.
    gate_->open();
    // The 20 ms limits still apply: under a sanitizer on a busy machine draining the queue
    // may take longer than one Sync waits, so Sync is asked again until it succeeds.
    er::Error synced = w->Sync();
    for (auto until = std::chrono::steady_clock::now() + 10s; synced && std::chrono::steady_clock::now() < until;) {
      synced = w->Sync();
    }
    EXPECT_THAT(synced, Succeeded());
    const auto events = gate_->events();
    ASSERT_GE(events.size(), static_cast<std::size_t>(c.queued + 1));
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + c.queued + 1), numbered(0, c.queued));
    EXPECT_THAT(w->Close(), Succeeded());
  }
}

TEST_F(LogAsyncWriterTest, CloseDrainsQueuedLinesBeforeClosingTheWriter) {
  // Dropping mode with a full queue: a line written before Close begins vanishes, one
  // written after it is refused, so the test can see Close under way.
  auto w = klog::newAsyncWriter(gate_, 0, true);
  fillBehindShutWriter(*w, 256);
  std::thread closer([&] { EXPECT_THAT(w->Close(), Succeeded()); });
  spinUntil([&] { return w->Write("late").Text() == "io: read/write on closed pipe"; });
  gate_->open();
  closer.join();
  auto want = numbered(0, 256);
  want.push_back("<close>");
  EXPECT_EQ(gate_->events(), want);
}

TEST_F(LogAsyncWriterTest, AClosedWriterRefusesLinesAndSyncsForFree) {
  auto w = klog::newAsyncWriter(gate_, 0, false);
  ASSERT_THAT(w->Write("a"), Succeeded());
  ASSERT_THAT(w->Close(), Succeeded());
  const er::Error e = w->Write("b");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "io: read/write on closed pipe");
  EXPECT_THAT(w->Sync(), Succeeded());
  EXPECT_THAT(w->Close(), Succeeded()) << "a second Close does nothing";
  EXPECT_EQ(gate_->events(), (std::vector<std::string>{"a", "<close>"}));
}

TEST_F(LogAsyncWriterTest, AWriterWaitingForRoomWhenCloseComesIsRefused) {
  auto w = klog::newAsyncWriter(gate_, 0, false);
  fillBehindShutWriter(*w, 256);
  er::Error lateErr;
  std::thread late([&] { lateErr = w->Write("257"); });
  spinUntil([&] { return w->waitingForRoom() == 1; });
  std::thread closer([&] { EXPECT_THAT(w->Close(), Succeeded()); });
  late.join();  // Close wakes it while the writer is still shut
  EXPECT_EQ(lateErr.Text(), "io: read/write on closed pipe");
  gate_->open();
  closer.join();
  auto want = numbered(0, 256);
  want.push_back("<close>");
  EXPECT_EQ(gate_->events(), want);
}

TEST_F(LogAsyncWriterTest, ManyThreadsWriteAndSync) {
  auto w = klog::newAsyncWriter(gate_, 8, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        EXPECT_THAT(w->Write(base::Sprintf("%d-%d", t, i)), Succeeded());
        if (i % 100 == 0) {
          EXPECT_THAT(w->Sync(), Succeeded());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_THAT(w->Close(), Succeeded());
  // Each thread's lines arrive whole and in that thread's order.
  std::vector<int> next(4, 0);
  int lines = 0;
  for (const auto& e : gate_->events()) {
    if (e.front() == '<') continue;
    ++lines;
    const int t = e[0] - '0';
    EXPECT_EQ(e, base::Sprintf("%d-%d", t, next[static_cast<std::size_t>(t)]++));
  }
  EXPECT_EQ(lines, 1200);
}

}  // namespace
