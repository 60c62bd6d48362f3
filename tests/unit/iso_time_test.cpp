#include "base/iso_time.h"

#include <gtest/gtest.h>

#include <string>

namespace zori {
namespace {

constexpr int64_t kNoon = 1714564800000;  // 2024-05-01T12:00:00Z in milliseconds

TEST(IsoTime, ReadsEachFormItAccepts) {
  constexpr int64_t kNone = -1;
  struct Case {
    std::string text;
    int64_t full;  // kNone: refused
    int64_t shorter;
  } cases[] = {
      {"2024-05-01T12:00:00Z", kNoon, kNoon},
      {"2024-05-01T12:00:00.5Z", kNoon + 500, kNoon + 500},
      {"2024-05-01T12:00:00.123456789Z", kNoon + 123, kNoon + 123},
      {"2024-05-01T14:30:00+02:30", kNoon, kNoon},
      {"2024-05-01T09:00:00-03:00", kNoon, kNoon},
      {"1969-12-31T23:59:59.5Z", -500, -500},
      {"2024-05-01", kNone, kNoon - 12 * 3600 * 1000},
      {"2024-05-01T12:00", kNone, kNoon},
      {"2024-05-01t12:00:00z", kNone, kNoon},
      {"2024-05-01 12:00:00", kNone, kNoon},
      {"2024-05-01T12:00:00", kNone, kNoon},
      // What neither takes.
      {"2024-05-01T12:00:00.Z", kNone, kNone},
      {"2024-05-01T12:00:00+2:00", kNone, kNone},
      {"2024-05-01T12:00:00+24:00", kNone, kNone},
      {"2024-05-01T12:00:00Zjunk", kNone, kNone},
      {"2024-13-01T12:00:00Z", kNone, kNone},
      {"2024-05-01T24:00:00Z", kNone, kNone},
      {"2024-5-01T12:00:00Z", kNone, kNone},
      {"2024-+5-01", kNone, kNone},
      {" 2024-05-01", kNone, kNone},
      {"2024-05-01Z", kNone, kNone},
      {"", kNone, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIsoTime(c.text).value_or(kNone), c.full);
    EXPECT_EQ(ParseIsoTime(c.text, IsoTimeForms::kFullOrShorter).value_or(kNone), c.shorter);
  }
}

}  // namespace
}  // namespace zori
