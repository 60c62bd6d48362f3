#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace zori
