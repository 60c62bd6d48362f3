#pragma once

// The server's one source of the time of day, so that tests can set it:
// schedules, timestamps in answers, signature windows and link states all
// read it. The tests' clock that moves only when told to is
// tests/support/manual_clock.h.

#include <chrono>
#include <cstdint>

namespace zori::local {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() const = 0;  // milliseconds since the epoch
  int64_t Now() const { return NowMs() / 1000; }
};

// The machine's wall clock.
class SystemClock final : public Clock {
 public:
  int64_t NowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace zori::local
