#pragma once

#include <cstdint>
#include <string>

// Durations as the cron and agent tables show them.
namespace zori::commands {

// "1h 2m 5s", "2m 5s" or "5s". A negative count keeps the same form for
// its magnitude behind a minus sign ("-1m 5s"), so no part of it is lost.
std::string fmtDuration(int64_t seconds);

// A JSON number of seconds, truncated toward zero; values beyond what an
// int64 holds are clamped rather than overflowing.
int64_t TruncateSeconds(double seconds);

}  // namespace zori::commands
