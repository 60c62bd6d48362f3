#pragma once

// Waiting for what another thread or process does: ask again in short
// steps until it holds, up to a bound generous enough for a loaded machine.

#include <chrono>
#include <functional>

namespace zori::testing {

// Asks `ready` every `step` until it holds (true) or `bound` has passed
// (false).
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds bound,
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace zori::testing
