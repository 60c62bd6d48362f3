/*
 * Writes bytes as pairs of hexadecimal digits, high half first, and reads single digits back.
 */
#include "base/hex.h"

namespace zori {

void AppendHexByte(std::string& out, unsigned char c, HexCase letters) {
  const char* digits = letters == HexCase::kLower ? kHexLower : kHexUpper;
  // For 0xAF the shift gives 10 and the mask 15, so "af" is appended.
  out += digits[c >> 4];
  out += digits[c & 15];
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) AppendHexByte(out, c, HexCase::kLower);
  return out;
}

}  // namespace zori
