/*
 * Converts between bytes and Base64 text, three bytes to four characters at a time. Encoding sizes
 * the output first and fills it through a pointer; decoding first counts the characters that
 * matter, then reads them in groups of four. Both decoding passes share Skipped, and must: the
 * count is what keeps the second pass within the text.
 */
#include "base/base64.h"

#include <cstdint>

namespace zori {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Under kTolerant a blank or tab is not skipped, so it counts as a digit and is then refused by
// Digit.
bool Skipped(char c, Base64Reading reading) {
  if (c == '\r' || c == '\n') return true;
  return reading == Base64Reading::kCanonical && (c == ' ' || c == '\t');
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Base64Append(out, bytes);
  return out;
}

void Base64Append(std::string& out, std::string_view bytes) {
  size_t at = out.size();
  // Written in place: a large body is encoded without a second copy of it.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* to = out.data() + at;
  auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[i])}; };
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) *to++ = kAlphabet[n >> shift & 63];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    // The single byte 0x4D gives n = 0x4D0000, whose top two sextets are 19 and 16: "TQ==".
    uint32_t n = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    *to++ = kAlphabet[n >> 18 & 63];
    *to++ = kAlphabet[n >> 12 & 63];
    *to++ = left == 2 ? kAlphabet[n >> 6 & 63] : '=';
    *to++ = '=';
  }
}

Expected<std::string> Base64Decode(std::string_view text, Base64Reading reading) {
  // Skipped characters are stepped over in place rather than filtered into
  // a copy: relayed bodies are large.
  size_t digits = 0;
  for (char c : text) {
    if (!Skipped(c, reading)) ++digits;
  }
  // Padding is part of this count, so every group has four characters and next needs no bounds
  // check.
  if (digits % 4 != 0) return Fail("illegal base64 data");
  std::string out;
  out.reserve(digits / 4 * 3);
  size_t at = 0;
  auto next = [&]() {
    while (Skipped(text[at], reading)) ++at;
    return static_cast<unsigned char>(text[at++]);
  };
  for (size_t group = 0; group < digits / 4; ++group) {
    bool last = group + 1 == digits / 4;
    uint32_t d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = next();
      // Elsewhere '=' falls through to Digit, which refuses it.
      if (c == '=' && last && k >= 2) {
        d[k] = 0;
        ++pad;
        continue;
      }
      // Data after padding inside the last group ("ab=c") is malformed.
      if (pad > 0) return Fail("illegal base64 data");
      int digit = Digit(c);
      if (digit < 0) return Fail("illegal base64 data");
      d[k] = static_cast<uint32_t>(digit);
    }
    // With one pad, 18 bits carry 16, leaving two spare in d[2]; with two pads, 12 carry 8,
    // leaving four in d[1]. "TR==" has d[1] = 17, and 17 & 15 = 1, so it is refused here, while
    // kTolerant reads it as 0x4D.
    if (reading == Base64Reading::kCanonical &&
        ((pad == 1 && (d[2] & 3) != 0) || (pad == 2 && (d[1] & 15) != 0))) {
      return Fail("illegal base64 data");
    }
    uint32_t n = d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3];
    out += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace zori
