/*
 * Turns the text of a cron schedule into sets of allowed minutes, hours, days, months and
 * weekdays, and finds the next minute that fits them. Text goes from words to fields to
 * comma-separated items, each item switching on bits in its field's set; the first mistake comes
 * back as a message naming the field. The search then walks the calendar day by day and looks
 * through minutes only on days that match. Parsing uses that same search to refuse schedules that
 * could never run. Nothing is kept between calls.
 */
#include "local/api/cron_schedule.h"

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "base/strings.h"

namespace zori::local::cron {
namespace {

constexpr size_t kMaxScheduleText = 200;
// The calendar repeats itself, weekdays included, every 400 years (146097
// days), so a schedule with no run in that span has none at all. A shorter
// span misses rare dates: 29 February on a Sunday comes 28 years apart.
// Even the full span is a fraction of a millisecond of day checks.
constexpr int kSearchDays = 146097;

// Order matters here and in the weekday table: a name's value is its index plus the field's low
// end, so JAN is 0 + 1 = 1 and SUN is 0 + 0 = 0.
constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED",
                                                           "THU", "FRI", "SAT"};

struct Macro {
  std::string_view word;
  std::string_view fields;
};
constexpr std::array<Macro, 7> kMacros = {{{"@yearly", "0 0 1 1 *"},
                                           {"@annually", "0 0 1 1 *"},
                                           {"@monthly", "0 0 1 * *"},
                                           {"@weekly", "0 0 * * 0"},
                                           {"@daily", "0 0 * * *"},
                                           {"@midnight", "0 0 * * *"},
                                           {"@hourly", "0 * * * *"}}};

struct Field {
  std::string_view name;
  int low;
  int high;
  const std::string_view* names = nullptr;  // names[i] is low + i
  size_t name_count = 0;
};

const Field kMinute{"minute", 0, 59};
const Field kHour{"hour", 0, 23};
const Field kDay{"day of month", 1, 31};
const Field kMonth{"month", 1, 12, kMonthNames.data(), kMonthNames.size()};
// 7 is Sunday too, as in most crons.
const Field kWeekday{"day of week", 0, 7, kWeekdayNames.data(), kWeekdayNames.size()};

using Bits = std::vector<bool>;  // index = value
using Failure = zori::unexpected<std::string>;

// Keeps empty parts, so "1,,2" gives three and Item can refuse the middle one. For the last part
// `end` is npos, and substr cuts the oversized length down to what is left.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Names match whole and in either case: "mon" is 1 in the weekday field, "monday" is refused. A
// number must use up all of the text, so "5x" fails, and the range check keeps the result a valid
// index into the field's bits.
zori::expected<int, std::string> Number(const Field& field, std::string_view text) {
  std::string upper = UpperAscii(text);
  for (size_t i = 0; i < field.name_count; ++i) {
    if (upper == field.names[i]) return field.low + static_cast<int>(i);
  }
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Failure(std::string(field.name) + ": \"" + std::string(text) + "\" is not a number" +
                   (field.names ? " or a name" : ""));
  }
  if (n < field.low || n > field.high) {
    return Failure(std::string(field.name) + ": " + std::string(text) + " is out of range " +
                   std::to_string(field.low) + "-" + std::to_string(field.high));
  }
  return n;
}

// One list item: "*", "N", "N-M", each optionally "/STEP"; "N/STEP" runs
// from N to the field's end.
zori::expected<void, std::string> Item(const Field& field, std::string_view item, Bits& bits) {
  if (item.empty()) return Failure(std::string(field.name) + ": empty list item");
  std::string_view base = item;
  int step = 1;
  if (size_t slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    std::string_view step_text = item.substr(slash + 1);
    auto [end, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
    // The step is at most the number of values in the field, 60 for minutes; a larger one could
    // only ever select the first value.
    int most = field.high - field.low + 1;
    if (step_text.empty() || ec != std::errc() || end != step_text.data() + step_text.size() ||
        step < 1 || step > most) {
      return Failure(std::string(field.name) + ": step \"" + std::string(step_text) +
                     "\" must be a number from 1 to " + std::to_string(most));
    }
  }
  // A "*" keeps these full bounds. In the minute field "5/20" replaces only `first` and gives 5,
  // 25 and 45, while "1-10/3" replaces both and gives 1, 4, 7 and 10.
  int first = field.low;
  int last = field.high;
  if (base != "*") {
    size_t dash = base.find('-');
    auto low = Number(field, base.substr(0, dash));
    if (!low) return Failure(low.error());
    first = *low;
    if (dash != std::string_view::npos) {
      auto high = Number(field, base.substr(dash + 1));
      if (!high) return Failure(high.error());
      last = *high;
      if (last < first) {
        return Failure(std::string(field.name) + ": range " + std::string(base) +
                       " runs backwards");
      }
    } else if (base.size() == item.size()) {
      last = first;  // a single value, no step
    }
  }
  for (int v = first; v <= last; v += step) bits[v] = true;
  return {};
}

// Items only ever add bits, so overlaps and duplicates such as "1-5,3" do no harm. The extra
// element makes `high` itself a valid index.
zori::expected<Bits, std::string> ParseField(const Field& field, std::string_view text) {
  Bits bits(field.high + 1, false);
  for (std::string_view item : Split(text, ',')) {
    if (auto parsed = Item(field, item, bits); !parsed) return Failure(parsed.error());
  }
  return bits;
}

// Stops at the shorter of the two: the weekday field parses into 8 bits but is stored in 7, so bit
// 7 is dropped here and has to be folded into Sunday separately.
template <size_t N>
void Copy(const Bits& bits, std::bitset<N>& out) {
  for (size_t i = 0; i < N && i < bits.size(); ++i) out[i] = bits[i];
}

zori::expected<Schedule, std::string> ParseFields(std::string_view text) {
  std::vector<std::string_view> words = Words(text);
  if (words.size() != 5) {
    return Failure("a schedule has 5 fields (minute hour day-of-month month day-of-week), not " +
                   std::to_string(words.size()));
  }
  Schedule schedule;
  const Field* fields[] = {&kMinute, &kHour, &kDay, &kMonth, &kWeekday};
  Bits parsed[5];
  for (int i = 0; i < 5; ++i) {
    auto bits = ParseField(*fields[i], words[i]);
    if (!bits) return Failure(bits.error());
    parsed[i] = std::move(*bits);
  }
  Copy(parsed[0], schedule.minutes);
  Copy(parsed[1], schedule.hours);
  Copy(parsed[2], schedule.days);
  Copy(parsed[3], schedule.months);
  Copy(parsed[4], schedule.weekdays);
  // Done on the parsed bits rather than the text, so ranges work too: "5-7" means Friday, Saturday
  // and Sunday.
  if (parsed[4][7]) schedule.weekdays[0] = true;
  schedule.any_day = words[2].front() == '*';
  schedule.any_weekday = words[4].front() == '*';
  return schedule;
}

bool RunsOn(const Schedule& s, std::chrono::sys_days day) {
  std::chrono::year_month_day date{day};
  if (!s.months[static_cast<unsigned>(date.month())]) return false;
  bool by_day = s.days[static_cast<unsigned>(date.day())];
  bool by_weekday = s.weekdays[std::chrono::weekday{day}.c_encoding()];
  if (s.any_day || s.any_weekday) return by_day && by_weekday;
  return by_day || by_weekday;
}

}  // namespace

zori::expected<Schedule, std::string> ParseSchedule(std::string_view text) {
  if (text.size() > kMaxScheduleText) {
    return Failure("a schedule is at most " + std::to_string(kMaxScheduleText) + " characters");
  }
  std::vector<std::string_view> words = Words(text);
  if (words.size() == 1 && words[0].starts_with('@')) {
    // The @ words are matched exactly, in lower case, and their fields go through the same parser
    // as a user's own.
    for (const Macro& macro : kMacros) {
      if (words[0] == macro.word) return ParseFields(macro.fields);
    }
    return Failure("unknown schedule " + std::string(words[0]) +
                   " (known: @yearly, @annually, @monthly, @weekly, @daily, @midnight, @hourly)");
  }
  auto schedule = ParseFields(text);
  if (!schedule) return schedule;
  // Caught here rather than left to a job that silently never runs.
  if (!NextRun(*schedule, 0)) return Failure("the schedule names no date that exists");
  return schedule;
}

std::optional<int64_t> NextRun(const Schedule& schedule, int64_t after) {
  using namespace std::chrono;
  // Division truncates toward zero, so negative times need the extra step down: -1 gives minute -1
  // and a search from 0. Adding one minute below makes the result strictly later than `after`: 60
  // starts at 120, and 59 starts at 60.
  int64_t minute = after / 60 - (after % 60 < 0 ? 1 : 0);  // rounded down
  sys_seconds start{seconds{(minute + 1) * 60}};
  sys_days first_day = floor<days>(start);
  int first_minute = static_cast<int>(duration_cast<minutes>(start - first_day).count());
  for (int d = 0; d < kSearchDays; ++d) {
    sys_days day = first_day + days{d};
    if (!RunsOn(schedule, day)) continue;
    // Only the first day starts partway through; later days are searched from midnight.
    int from = d == 0 ? first_minute : 0;
    for (int m = from; m < 24 * 60; ++m) {
      if (schedule.hours[m / 60] && schedule.minutes[m % 60]) {
        return duration_cast<seconds>((day + minutes{m}).time_since_epoch()).count();
      }
    }
  }
  return std::nullopt;
}

}  // namespace zori::local::cron
