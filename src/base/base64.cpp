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

bool Skipped(char c, Base64Reading reading) {
  if (c == '\r' || c == '\n') return true;
  return reading == Base64Reading::kCanonical && (c == ' ' || c == '\t');
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[i])}; };
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[n >> shift & 63];
  }
  size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t n = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += left == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Expected<std::string> Base64Decode(std::string_view text, Base64Reading reading) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (!Skipped(c, reading)) clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return Fail("illegal base64 data");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    uint32_t d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(clean[i + k]);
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
