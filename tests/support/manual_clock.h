#pragma once

// A clock that moves only when the test moves it, handed to the server's
// core in process (Platform::SetClock, TunnelHub::SetClock) so that time
// windows, delays and the times written are checked without waiting.

#include <atomic>
#include <cstdint>

#include "local/clock.h"

namespace zori::testing {

// Safe to read from any thread.
class ManualClock final : public local::Clock {
 public:
  explicit ManualClock(int64_t start_ms) : now_ms_(start_ms) {}
  int64_t NowMs() const override { return now_ms_.load(); }
  void Set(int64_t ms) { now_ms_.store(ms); }
  void Advance(int64_t ms) { now_ms_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_ms_;
};

}  // namespace zori::testing
