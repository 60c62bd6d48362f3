#include "commands/automation_helpers.h"

#include <cmath>
#include <limits>

#include "base/utf8.h"

namespace zori::commands {
namespace {

std::string FormatMagnitude(uint64_t n) {
  const uint64_t h = n / 3600;
  const uint64_t m = (n % 3600) / 60;
  const uint64_t s = n % 60;
  if (h > 0) return std::to_string(h) + "h " + std::to_string(m) + "m " + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m " + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

}  // namespace

std::string fmtDuration(int64_t seconds) {
  if (seconds >= 0) return FormatMagnitude(static_cast<uint64_t>(seconds));
  // Unsigned negation, so the smallest int64 has a magnitude too.
  return "-" + FormatMagnitude(0 - static_cast<uint64_t>(seconds));
}

int64_t TruncateSeconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  // 2^63 is exact as a double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (seconds >= kLimit) return std::numeric_limits<int64_t>::max();
  if (seconds <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(seconds));
}

std::vector<std::string> splitSkills(std::string_view text) {
  std::vector<std::string> skills;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece(TrimUnicodeSpace(text.substr(start, comma - start)));
    if (!piece.empty()) skills.push_back(std::move(piece));
    start = comma + 1;
  }
  return skills;
}

std::string joinStrings(const output::Array& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += output::Render(values[i]);
  }
  return out;
}

std::string CutBytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // A continuation byte (10xxxxxx) at the cut means a character may
  // straddle it: find its lead byte, at most three bytes back, and cut
  // before it when its sequence really reaches past the cut. Bytes that are
  // not well-formed UTF-8 are cut where they fall.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t lead = max_bytes;
  while (lead > 0 && max_bytes - lead < 3 && (byte(lead) & 0xC0) == 0x80) --lead;
  const unsigned char b = byte(lead);
  const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  const bool straddles = b >= 0xC0 && b <= 0xF7 && lead < max_bytes && lead + length > max_bytes;
  return std::string(text.substr(0, straddles ? lead : max_bytes));
}

}  // namespace zori::commands
