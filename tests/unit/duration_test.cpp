/*
 * Pins down the text made from a count of seconds and the conversion of a double to int64_t,
 * including the far ends of both ranges.
 */
#include "commands/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zori::commands {
namespace {

TEST(FmtDuration, PicksTheShortestFormThatKeepsEveryUnit) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {3725, "1h 2m 5s"},
      {3600, "1h 0m 0s"},
      {125, "2m 5s"},
      {60, "1m 0s"},
      {59, "59s"},
      {0, "0s"},
      {-5, "-5s"},
      {-65, "-1m 5s"},
      {-3725, "-1h 2m 5s"},
      {std::numeric_limits<int64_t>::max(), "2562047788015215h 30m 7s"},
      {std::numeric_limits<int64_t>::min(), "-2562047788015215h 30m 8s"},
  };
  // The lowest int64_t has no positive counterpart, so plain negation would overflow; its text
  // ends in 8s where the highest ends in 7s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(fmtDuration(c.seconds), c.text);
  }
}

TEST(TruncateSeconds, TruncatesTowardZeroAndClampsOutOfRange) {
  EXPECT_EQ(TruncateSeconds(59.9), 59);
  EXPECT_EQ(TruncateSeconds(-59.9), -59);
  EXPECT_EQ(TruncateSeconds(3600), 3600);
  EXPECT_EQ(TruncateSeconds(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TruncateSeconds(-1e300), std::numeric_limits<int64_t>::min());
  // This is 2^63, one above the highest int64_t, and must be clamped before any cast.
  EXPECT_EQ(TruncateSeconds(9223372036854775808.0), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace zori::commands
