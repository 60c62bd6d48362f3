#include "base/quote.h"

#include <algorithm>
#include <iterator>

namespace zori {
namespace {

struct Range {
  uint32_t lo;
  uint32_t hi;
};

constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
}

// Decodes one well-formed UTF-8 sequence at s[i]; 0 when there is none
// (a stray byte, an overlong form, a surrogate, beyond U+10FFFF).
size_t Decode(std::string_view s, size_t i, uint32_t& rune) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (len == 0 || c >= 0xf5 || i + len > s.size()) return 0;
  rune = len == 4 ? c & 0x07 : len == 3 ? c & 0x0f : c & 0x1f;
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    rune = rune << 6 | (cc & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[len] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

}  // namespace

bool IsPrintable(uint32_t rune) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                             [](uint32_t r, const Range& range) { return r < range.lo; });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->hi;
}

std::string QuoteGo(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) AppendHex(out, 'x', c, 2);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t len = Decode(s, i, rune);
    if (len == 0) {
      AppendHex(out, 'x', c, 2);
      ++i;
    } else if (IsPrintable(rune)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      if (rune < 0x10000) AppendHex(out, 'u', rune, 4);
      else AppendHex(out, 'U', rune, 8);
      i += len;
    }
  }
  out += '"';
  return out;
}

}  // namespace zori
