#pragma once

// Cron schedules: five fields (minute, hour, day of month, month, day of
// week) of lists, ranges, steps and English names, or one of the @ words
// that stand for a common one. Times are UTC minutes.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace zori::local::cron {

struct Schedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;     // 1..31
  std::bitset<13> months;   // 1..12
  std::bitset<7> weekdays;  // 0 = Sunday
  // Restricting both day fields means either may match, as cron always
  // had it; a '*' in one of them leaves the other to decide alone.
  bool any_day = true;
  bool any_weekday = true;
};

// The schedule, or a text naming what is wrong with it.
zori::expected<Schedule, std::string> ParseSchedule(std::string_view text);

// The first whole minute strictly after `after` (seconds since the epoch)
// at which the schedule runs, within the next 400 years (the calendar's
// whole cycle, so every date and weekday that exists at all falls into
// it); nullopt when there is none.
std::optional<int64_t> NextRun(const Schedule& schedule, int64_t after);

}  // namespace zori::local::cron
