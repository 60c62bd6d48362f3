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

TEST(IsoTime, WritersUseUtcAndAFourDigitYear) {
  struct Case {
    int64_t unix_ms;
    const char* seconds;
    const char* millis;
    const char* basic;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z", "19700101T000000Z"},
      {1714564800123, "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.123Z", "20240501T120000Z"},
      {951782400999, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.999Z", "20000229T000000Z"},
      // ISO 8601 wants four digits even before the year 1000.
      {-30610310400000, "0999-12-31T00:00:00Z", "0999-12-31T00:00:00.000Z", "09991231T000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatIsoTime(c.unix_ms / 1000), c.seconds);
    EXPECT_EQ(FormatIsoTimeMs(c.unix_ms), c.millis);
    EXPECT_EQ(FormatIsoTimeBasic(c.unix_ms / 1000), c.basic);
    EXPECT_EQ(ParseIsoTime(c.millis), c.unix_ms);
  }
}

}  // namespace
}  // namespace zori
