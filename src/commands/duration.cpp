#include "commands/duration.h"

#include <cmath>
#include <limits>

namespace zori::commands {
namespace {

std::string FormatMagnitude(uint64_t n) {
  const uint64_t h = n / 3600;
  const uint64_t m = (n % 3600) / 60;
  const uint64_t s = n % 60;
  if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m " + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace

std::string fmtDuration(int64_t seconds) {
  if (seconds >= 0) return FormatMagnitude(static_cast<uint64_t>(seconds));
  // Unsigned negation, so the smallest int64 has a magnitude too.
  return "-" + FormatMagnitude(0 - static_cast<uint64_t>(seconds));
}

int64_t TruncateSeconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  // 2^63 is exact as a double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (seconds >= kLimit) return std::numeric_limits<int64_t>::max();
  if (seconds <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(seconds));
}

}  // namespace zori::commands
