// The worker pool that shares slow routes out between users: a key never
// holds every thread, keys take turns, and a stop drops what has not
// started.

#include "local/fair_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace zori::local {
namespace {

using namespace std::chrono_literals;

// Holds tasks until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(FairPoolTest, OneKeyNeverHoldsEveryThread) {
  Gate gate;
  std::atomic<int> running = 0, most = 0;
  std::atomic<bool> other_ran = false;
  {
    FairPool pool(3, DefaultShare(3));
    EXPECT_EQ(pool.per_key(), 2u);
    for (int i = 0; i < 6; ++i) {
      pool.Post("alice", [&] {
        int now = ++running;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        gate.Wait();
        --running;
      });
    }
    pool.Post("bob", [&] { other_ran = true; });
    // Bob's task runs while every one of alice's is still held.
    EXPECT_TRUE(testing::WaitUntil([&] { return other_ran.load(); }, 5000ms, 1ms));
    EXPECT_TRUE(testing::WaitUntil([&] { return running == 2; }, 5000ms, 1ms));
    gate.Open();
  }
  EXPECT_EQ(most, 2);
}

TEST(FairPoolTest, KeysTakeTurnsATaskAtATime) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> order;
  {
    FairPool pool(1, 1);
    pool.Post("first", [&] { gate.Wait(); });
    for (const char* task : {"a1", "a2", "a3", "b1", "b2", "c1"}) {
      pool.Post(std::string(1, task[0]), [&, task] {
        std::lock_guard lock(mutex);
        order.emplace_back(task);
      });
    }
    gate.Open();
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          std::lock_guard lock(mutex);
          return order.size() == 6;
        },
        5000ms, 1ms));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
}

TEST(FairPoolTest, JoinDropsWhatHasNotStartedAndWaitsForTheRest) {
  Gate gate;
  std::atomic<bool> started = false, finished = false, queued_ran = false;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  FairPool pool(1, 1);
  pool.Post("a", [&] {
    started = true;
    gate.Wait();
    finished = true;
  });
  pool.Post("b", [&, held] { queued_ran = true; });
  held.reset();
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }, 5000ms, 1ms));
  std::thread joiner([&] { pool.Join(); });
  // The queued task, and what it holds, is gone before the running one ends.
  EXPECT_TRUE(testing::WaitUntil([&] { return watch.expired(); }, 5000ms, 1ms));
  EXPECT_FALSE(finished);
  gate.Open();
  joiner.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queued_ran);
  pool.Post("c", [&] { queued_ran = true; });
  EXPECT_FALSE(queued_ran);
}

}  // namespace
}  // namespace zori::local
