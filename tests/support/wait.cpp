/*
 * Polls a condition on the calling thread against a steady-clock deadline, asking before it looks
 * at the time, so a condition that already holds succeeds even with a zero bound.
 */
#include "support/wait.h"

#include <thread>

namespace zori::testing {

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound,
               std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace zori::testing
