// Cron schedules as users write them, and the next run found for one.
//
// Input: eight bytes that pick "now" (seconds since the epoch, from 1970
// to the year 6000 or so), then the schedule's text.
//
// Checked, for every schedule that parses: the next run is a whole minute
// strictly after now, within the search's 400 years, and runs by the
// schedule; no minute between now and it does (days checked by a calendar
// of our own); no next run means no day in those 400 years runs it.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "local/api/cron_schedule.h"

namespace {

using zori::local::cron::Schedule;

[[noreturn]] void Fail(const char* what, std::string_view text, int64_t now) {
  std::fprintf(stderr, "%s\nschedule: %.*s\nnow: %lld\n", what,
               static_cast<int>(std::min<size_t>(text.size(), 4000)), text.data(),
               static_cast<long long>(now));
  std::abort();
}

constexpr int64_t kSearchDays = 146097;  // the calendar's 400-year cycle

struct Civil {
  int64_t year;
  unsigned month;    // 1..12
  unsigned day;      // 1..31
  unsigned weekday;  // 0 = Sunday
};

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian).
Civil CivilFromDays(int64_t z) {
  int64_t weekday = (z % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (month <= 2), month, day, static_cast<unsigned>(weekday)};
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool DayRuns(const Schedule& s, int64_t day) {
  Civil c = CivilFromDays(day);
  if (!s.months[c.month]) return false;
  bool by_day = s.days[c.day];
  bool by_weekday = s.weekdays[c.weekday];
  // A '*' in either day field leaves the other to decide; both restricted,
  // either may match.
  if (s.any_day || s.any_weekday) return by_day && by_weekday;
  return by_day || by_weekday;
}

bool MinuteRuns(const Schedule& s, int64_t minute_of_day) {
  return s.hours[minute_of_day / 60] && s.minutes[minute_of_day % 60];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int64_t now = input.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 37);
  std::string text = input.ConsumeRemainingBytesAsString();
  auto schedule = zori::local::cron::ParseSchedule(text);
  if (!schedule) {
    if (schedule.error().empty()) Fail("refused without saying why", text, now);
    return 0;
  }
  const Schedule& s = *schedule;
  if (s.minutes.none() || s.hours.none() || s.months.none()) {
    Fail("accepted a schedule with an empty field", text, now);
  }
  auto next = zori::local::cron::NextRun(s, now);

  int64_t first_minute = FloorDiv(now, 60) + 1;
  int64_t first_day = FloorDiv(first_minute, 1440);
  int64_t last_minute = first_minute - 1;  // the last minute known not to run
  if (next) {
    if (*next <= now) Fail("the next run is not after now", text, now);
    if (*next % 60 != 0) Fail("the next run is not a whole minute", text, now);
    int64_t minute = *next / 60;
    int64_t day = FloorDiv(minute, 1440);
    if (day - first_day >= kSearchDays) Fail("the next run is too far", text, now);
    if (!DayRuns(s, day) || !MinuteRuns(s, minute - day * 1440)) {
      Fail("the next run is not a time of the schedule", text, now);
    }
    last_minute = minute - 1;
  } else {
    last_minute = (first_day + kSearchDays) * 1440 - 1;
  }
  // Nothing between now and the next run (or the horizon) may run.
  for (int64_t day = first_day; day * 1440 <= last_minute; ++day) {
    if (!DayRuns(s, day)) continue;
    int64_t from = std::max(first_minute, day * 1440);
    int64_t to = std::min(last_minute, day * 1440 + 1439);
    for (int64_t m = from; m <= to; ++m) {
      if (MinuteRuns(s, m - day * 1440)) Fail("an earlier run was skipped", text, now);
    }
  }
  return 0;
}
