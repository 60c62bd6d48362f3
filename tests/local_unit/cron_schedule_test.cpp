// Cron schedules: what they accept, what they refuse, and when they next run.

#include "local/api/cron_schedule.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zori::local::cron {
namespace {

// Seconds since the epoch of a UTC time.
int64_t At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  // The calendar date becomes a day count since 1970. `std::chrono::day` is spelled out because
  // the variable `day` is already in scope inside its own initializer and hides the type that
  // `using namespace` brought in.
  sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  // The day count is turned into seconds first, then the time of day is added: 18:07:30 adds 64800
  // + 420 + 30 = 65250 seconds to midnight.
  return duration_cast<seconds>(day.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

TEST(CronSchedule, NextRunFollowsEveryKindOfField) {
  // 15 December 2026 is a Tuesday.
  struct Case {
    const char* schedule;
    // An exclusive bound in epoch seconds. It may fall inside a minute: 08:59:59 still leads to
    // 09:00.
    int64_t after;
    int64_t next;
  };
  for (const Case& c : std::vector<Case>{
           {"*/15 * * * *", At(2026, 12, 15, 18, 7, 30), At(2026, 12, 15, 18, 15)},
           // Strictly after: a run due this very minute is the next one's turn.
           {"5,10-12/2 * * * *", At(2026, 12, 15, 18, 5), At(2026, 12, 15, 18, 10)},
           {"5,10-12/2 * * * *", At(2026, 12, 15, 18, 10), At(2026, 12, 15, 18, 12)},
           {"5,10-12/2 * * * *", At(2026, 12, 15, 18, 12), At(2026, 12, 15, 19, 5)},
           {"30 */6 * * *", At(2026, 12, 15, 18, 31), At(2026, 12, 16, 0, 30)},
           {"0 9 * * MON-FRI", At(2026, 12, 19, 10), At(2026, 12, 21, 9)},
           {"0 9 * * mon-fri", At(2026, 12, 15, 8, 59, 59), At(2026, 12, 15, 9)},
           {"0 12 * * 7", At(2026, 12, 15), At(2026, 12, 20, 12)},  // 7 is Sunday
           {"30 2 1 jan *", At(2026, 6, 1), At(2027, 1, 1, 2, 30)},
           {"59 23 31 12 *", At(2026, 12, 31, 23, 59), At(2027, 12, 31, 23, 59)},
           {"0 0 29 2 *", At(2026, 3, 1), At(2028, 2, 29)},
           {"0 0 1 */5 *", At(2026, 12, 15), At(2027, 1, 1)},
           {"0 0 1 3/4 *", At(2026, 12, 15), At(2027, 3, 1)},
           // Both day fields restricted: either one is enough...
           {"0 0 13 * 5", At(2026, 12, 15), At(2026, 12, 18)},
           // ...but a field starting with '*' leaves the other to decide.
           {"0 0 */2 * 5", At(2026, 12, 15), At(2026, 12, 25)},
           // 29 February on a Sunday comes round 28 years after 2032.
           {"0 0 29 2 */7", At(2026, 12, 15), At(2032, 2, 29)},
           {"0 0 29 2 */7", At(2032, 3, 1), At(2060, 2, 29)},
           {"@hourly", At(2026, 12, 15, 18, 7), At(2026, 12, 15, 19)},
           {"@weekly", At(2026, 12, 15, 18, 7), At(2026, 12, 20)},
           {"  @yearly ", At(2026, 12, 15), At(2027, 1, 1)},
           {"\t0  0 * *\t* ", At(2026, 12, 15, 0, 0, 1), At(2026, 12, 16)},
       }) {
    SCOPED_TRACE(c.schedule);
    auto schedule = ParseSchedule(c.schedule);
    // ASSERT ends the whole test here, because `*schedule` below may only be read when parsing
    // succeeded. A wrong time is only an EXPECT, so the remaining rows still run.
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    EXPECT_EQ(NextRun(*schedule, c.after), c.next);
  }
}

// Rows fail either in one field, whose name leads the message, or as a whole. `SAT-SUN` runs
// backwards because SUN counts as 0 here, below SAT's 6, although the number 7 is accepted for
// Sunday. `31 4,6,9,11` is valid field by field, but none of those months has 31 days, so it must
// be refused at parsing.
TEST(CronSchedule, RefusesWhatItCannotRunAndSaysWhy) {
  struct Case {
    const char* schedule;
    // Only a part of the expected message, looked up with `find`, so a row can be as short as "not
    // 4".
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "5 fields (minute hour day-of-month month day-of-week), not 0"},
           {"* * * *", "not 4"},
           {"* * * * * *", "not 6"},
           {"60 * * * *", "minute: 60 is out of range 0-59"},
           {"* 24 * * *", "hour: 24 is out of range 0-23"},
           {"* * 0 * *", "day of month: 0 is out of range 1-31"},
           {"* * * 13 *", "month: 13 is out of range 1-12"},
           {"* * * * 8", "day of week: 8 is out of range 0-7"},
           {"* * * FOO *", "month: \"FOO\" is not a number or a name"},
           {"* * * * MONDAY", "day of week: \"MONDAY\" is not a number or a name"},
           {"MON * * * *", "minute: \"MON\" is not a number"},
           {"-5 * * * *", "minute: \"\" is not a number"},
           {"5- * * * *", "minute: \"\" is not a number"},
           {"*/0 * * * *", "minute: step \"0\" must be a number from 1 to 60"},
           {"1/ * * * *", "minute: step \"\" must be"},
           {"*/x * * * *", "minute: step \"x\" must be"},
           {"10-5 * * * *", "minute: range 10-5 runs backwards"},
           {"1,,2 * * * *", "minute: empty list item"},
           {"* * * * SAT-SUN", "day of week: range SAT-SUN runs backwards"},
           {"0 0 30 2 *", "names no date that exists"},
           {"0 0 31 4,6,9,11 *", "names no date that exists"},
           {"@reboot", "unknown schedule @reboot"},
           {"99999999999 * * * *", "minute: \"99999999999\" is not a number"},
       }) {
    SCOPED_TRACE(c.schedule);
    auto schedule = ParseSchedule(c.schedule);
    ASSERT_FALSE(schedule.has_value());
    EXPECT_NE(schedule.error().find(c.error), std::string::npos) << schedule.error();
  }
  // Leading blanks are otherwise ignored, as the `@yearly` row above shows, and the five stars are
  // a valid schedule. What gets this one refused is therefore its length of 210 characters.
  EXPECT_FALSE(ParseSchedule(std::string(201, ' ') + "* * * * *").has_value());
}

}  // namespace
}  // namespace zori::local::cron
