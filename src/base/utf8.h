#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zori {

struct Utf8Step {
  uint32_t code_point;  // meaningful only when valid
  int length;           // bytes consumed: the sequence, or 1 when invalid
  bool valid;
};

// Decodes the sequence at p (p < end). An invalid sequence consumes one
// byte, so every byte that is not part of a valid sequence stands for one
// U+FFFD: a truncated three-byte sequence becomes two replacement
// characters, the way the platform's own encoder writes it.
Utf8Step DecodeUtf8(const unsigned char* p, const unsigned char* end);

void AppendUtf8(std::string& out, uint32_t code_point);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// Simple (one to one) upper-case mapping of a code point: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic; other code points map to
// themselves. A table of our own rather than towupper(), because the
// output must not depend on which locales the machine has installed.
uint32_t ToUpperCodePoint(uint32_t code_point);

// Upper-cases UTF-8 text with ToUpperCodePoint; invalid sequences become
// U+FFFD.
std::string ToUpper(std::string_view text);

}  // namespace zori
