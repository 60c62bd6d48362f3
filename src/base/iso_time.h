#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zori {

// Which spellings of a time ParseIsoTime takes.
enum class IsoTimeForms {
  // "2024-05-01T12:00:00Z": seconds required, an optional fraction, and
  // "Z" or an offset such as "+02:00".
  kFull,
  // Also a date alone ("2024-05-01", midnight UTC) or hours and minutes
  // without seconds, 't' or a blank between date and time, and 'z'.
  kFullOrShorter,
};

// Milliseconds since the epoch, or nullopt for a text that is not such a
// time (digits where digits belong, fields in range, nothing left over).
// Fractions beyond milliseconds are dropped.
std::optional<int64_t> ParseIsoTime(std::string_view text,
                                    IsoTimeForms forms = IsoTimeForms::kFull);

// The writers, all in UTC with a four-digit year:
// "2024-05-01T12:00:00Z", what ParseIsoTime reads back.
std::string FormatIsoTime(int64_t unix_seconds);
// "2024-05-01T12:00:00.123Z", for the server's log.
std::string FormatIsoTimeMs(int64_t unix_ms);
// "20240501T120000Z", ISO 8601's basic form: a stamp for file names.
std::string FormatIsoTimeBasic(int64_t unix_seconds);

}  // namespace zori
