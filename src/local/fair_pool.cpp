#include "local/fair_pool.h"

#include <algorithm>
#include <utility>

namespace zori::local {

size_t DefaultShare(size_t threads) { return threads > 1 ? threads - 1 : 1; }

FairPool::FairPool(size_t threads, size_t per_key)
    : per_key_(std::clamp<size_t>(per_key, 1, std::max<size_t>(threads, 1))) {
  threads = std::max<size_t>(threads, 1);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

FairPool::~FairPool() { Join(); }

void FairPool::Post(const std::string& key, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    Queue& queue = queues_[key];
    if (queue.tasks.empty()) turn_.push_back(key);
    queue.tasks.push_back(std::move(task));
  }
  changed_.notify_one();
}

bool FairPool::Next(std::string* key, std::function<void()>* task) {
  for (auto it = turn_.begin(); it != turn_.end(); ++it) {
    Queue& queue = queues_[*it];
    if (queue.running >= per_key_) continue;
    *key = std::move(*it);
    turn_.erase(it);
    *task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
    ++queue.running;
    // Its next task waits for every other key's turn.
    if (!queue.tasks.empty()) turn_.push_back(*key);
    return true;
  }
  return false;
}

void FairPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::string key;
    std::function<void()> task;
    changed_.wait(lock, [&] { return stopping_ || Next(&key, &task); });
    if (!task) return;
    lock.unlock();
    task();
    // What the task held goes before the next is taken.
    task = nullptr;
    lock.lock();
    auto queue = queues_.find(key);
    if (--queue->second.running == 0 && queue->second.tasks.empty()) queues_.erase(queue);
    // A task of this key may have waited for the thread just freed.
    changed_.notify_all();
  }
}

void FairPool::Join() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, queue] : queues_) {
      for (auto& task : queue.tasks) dropped.push_back(std::move(task));
      queue.tasks.clear();
    }
    turn_.clear();
  }
  changed_.notify_all();
  // Destroyed outside the lock: a task's captures may be large.
  dropped.clear();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace zori::local
