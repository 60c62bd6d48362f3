#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/json.h"

// Small text helpers of the cron, agent and email groups, kept apart so
// they can be tested without a process.
namespace zori::commands {

// "1h 2m 5s", "2m 5s" or "5s". A negative count keeps the same form for
// its magnitude behind a minus sign ("-1m 5s"), so no part of it is lost.
std::string fmtDuration(int64_t seconds);

// A JSON number of seconds, truncated toward zero; values beyond what an
// int64 holds are clamped rather than overflowing.
int64_t TruncateSeconds(double seconds);

// Comma-separated names: each piece trimmed of Unicode white space, empty
// pieces dropped, order, duplicates and inner blanks kept.
std::vector<std::string> splitSkills(std::string_view text);

// Elements in their text rendering, joined by ", ".
std::string joinStrings(const output::Array& values);

// At most `max_bytes` bytes of UTF-8 text. The cut backs off to the start
// of a character it would otherwise split, so the result stays valid text.
std::string CutBytes(std::string_view text, size_t max_bytes);

}  // namespace zori::commands
