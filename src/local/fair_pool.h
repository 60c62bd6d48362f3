#pragma once

// The worker threads that slow routes run on, shared fairly between
// users. Each user (any key) has a queue of its own; the threads take the
// queues in turn, one task each, and one key never runs more than its
// share of the threads at once. So a user who sends many slow requests
// waits behind their own, and everyone else still finds a thread free.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zori::local {

class FairPool {
 public:
  // `threads` workers (at least 1); a key runs at most `per_key` tasks at
  // once (at least 1, at most `threads`).
  FairPool(size_t threads, size_t per_key);
  ~FairPool();
  FairPool(const FairPool&) = delete;
  FairPool& operator=(const FairPool&) = delete;

  // Queues `task` behind the other tasks of `key`.
  void Post(const std::string& key, std::function<void()> task);
  // Tasks not yet started are dropped (their owners learn nothing more);
  // returns once the running ones have ended. Post afterwards drops too.
  void Join();

  size_t per_key() const { return per_key_; }

 private:
  struct Queue {
    std::deque<std::function<void()>> tasks;
    size_t running = 0;
  };
  void Work();
  // The next task a free thread may take, in turn; false when none may run.
  bool Next(std::string* key, std::function<void()>* task);

  const size_t per_key_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Queue> queues_;
  // Keys with tasks waiting, in the order they are served.
  std::deque<std::string> turn_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A key's share of `threads` workers: all but one, so that one slow user
// always leaves a thread to the others.
size_t DefaultShare(size_t threads);

}  // namespace zori::local
