/*
 * Converts between epoch counts and ISO 8601 text. The writers split the count with Utc and differ
 * only in layout. ParseIsoTime eats its text from the front through Digits and Take, so the order
 * of those calls is the grammar, and most ranges are checked once at the end.
 */
#include "base/iso_time.h"

#include <cstdio>
#include <ctime>

namespace zori {
namespace {

// Reads exactly `count` digits from the front of `text`.
bool Digits(std::string_view& text, size_t count, int* value) {
  // The text and the value change only when all the digits are there; a failed call leaves both as
  // they were.
  if (text.size() < count) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  text.remove_prefix(count);
  return true;
}

bool Take(std::string_view& text, char c) {
  // A miss consumes nothing, so callers can chain Take calls as alternatives.
  if (text.empty() || text[0] != c) return false;
  text.remove_prefix(1);
  return true;
}

std::tm Utc(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string FormatIsoTime(int64_t unix_seconds) {
  std::tm tm = Utc(unix_seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string FormatIsoTimeMs(int64_t unix_ms) {
  std::tm tm = Utc(unix_ms / 1000);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_ms % 1000));
  return text;
}

std::string FormatIsoTimeBasic(int64_t unix_seconds) {
  std::tm tm = Utc(unix_seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::optional<int64_t> ParseIsoTime(std::string_view text, IsoTimeForms forms) {
  const bool shorter = forms == IsoTimeForms::kFullOrShorter;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 4, &year) || !Take(text, '-') || !Digits(text, 2, &month) || !Take(text, '-') ||
      !Digits(text, 2, &day)) {
    return std::nullopt;
  }
  int64_t fraction_ms = 0;
  int64_t offset_s = 0;
  // A date alone leaves nothing to read, and the zero hour, minute and second stand.
  if (!(shorter && text.empty())) {
    if (!Take(text, 'T') && !(shorter && (Take(text, 't') || Take(text, ' ')))) {
      return std::nullopt;
    }
    if (!Digits(text, 2, &hour) || !Take(text, ':') || !Digits(text, 2, &minute)) {
      return std::nullopt;
    }
    bool has_seconds = Take(text, ':');
    if (!has_seconds && !shorter) return std::nullopt;
    if (has_seconds) {
      if (!Digits(text, 2, &second)) return std::nullopt;
      if (Take(text, '.')) {
        size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
          // Later digits are stepped over but not added, so ".1239" gives 123.
          if (digits < 3) fraction_ms = fraction_ms * 10 + (text[digits] - '0');
          ++digits;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction to milliseconds: ".5" gives 5, and two rounds make it 500.
        for (size_t i = digits; i < 3; ++i) fraction_ms *= 10;
        text.remove_prefix(digits);
      }
    }
    if (Take(text, 'Z') || (shorter && Take(text, 'z'))) {
      // UTC
    } else if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      int sign = text[0] == '+' ? 1 : -1;
      text.remove_prefix(1);
      int off_hour = 0, off_minute = 0;
      if (!Digits(text, 2, &off_hour) || !Take(text, ':') || !Digits(text, 2, &off_minute) ||
          off_hour > 23 || off_minute > 59) {
        return std::nullopt;
      }
      // Seconds east of UTC: "+02:00" gives 7200, subtracted at the end, so 12:00 there becomes
      // 10:00 UTC.
      offset_s = sign * (off_hour * 3600 + off_minute * 60);
    } else if (!shorter) {
      return std::nullopt;
    }
  }
  // Second 60 is let through for leap seconds, and timegm carries it into the next minute.
  if (!text.empty() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
  return (static_cast<int64_t>(::timegm(&tm)) - offset_s) * 1000 + fraction_ms;
}

}  // namespace zori
