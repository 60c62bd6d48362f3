/*
 * Renders strings and single bytes so that control characters and malformed bytes show in
 * messages. QuoteVisible walks the text as UTF-8 and chooses for each character between copying
 * it, a short escape and a hexadecimal one, using IsPrintable above ASCII. QuoteByte makes a
 * similar choice for one byte without looking at its neighbours.
 */
#include "base/quote.h"

#include <algorithm>
#include <iterator>

#include "base/hex.h"
#include "base/utf8.h"

namespace zori {
namespace {

// Both ends belong to the range.
struct Range {
  uint32_t lo;
  uint32_t hi;
};

// Entries must be in ascending order without overlap, because IsPrintable does a binary search and
// checks a single range.
constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

void AppendHex(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  // Goes from the highest digit down and keeps leading zeros: 0x1b with two digits takes shifts 4
  // and 0 and gives \x1b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexLower[(value >> shift) & 15];
}

}  // namespace

bool IsPrintable(uint32_t rune) {
  // Finds the first range that starts above the rune, so only the one before it can hold the rune.
  // At the table's beginning there is none before.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                             [](uint32_t r, const Range& range) { return r < range.lo; });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->hi;
}

std::string QuoteVisible(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            AppendHex(out, 'x', c, 2);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    Utf8Step step = DecodeUtf8(p, p + (s.size() - i));
    uint32_t rune = step.code_point;
    size_t len = static_cast<size_t>(step.length);
    if (!step.valid) {
      // Only this byte is escaped and decoding restarts at the next, so a cut-off E2 82 is written
      // as \xe2\x82.
      AppendHex(out, 'x', c, 2);
      ++i;
    } else if (IsPrintable(rune)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Four digits reach only to 0xFFFF; a larger code point takes eight.
      if (rune < 0x10000)
        AppendHex(out, 'u', rune, 4);
      else
        AppendHex(out, 'U', rune, 8);
      i += len;
    }
  }
  out += '"';
  return out;
}

std::string QuoteByte(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      // A double quote needs no backslash between single quotes.
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return {'\'', '\\', 'x', kHexLower[c >> 4], kHexLower[c & 15], '\''};
  if (c < 0x80) return {'\'', static_cast<char>(c), '\''};
  // A byte above ASCII is named as the Latin-1 character of that number,
  // escaped when that character is not printable.
  if (c < 0xA0 || c == 0xAD)
    return {'\'', '\\', 'u', '0', '0', kHexLower[c >> 4], kHexLower[c & 15], '\''};
  std::string s = "'";
  // 0xE9 goes out as the two bytes C3 A9, so the message stays valid UTF-8.
  AppendUtf8(s, c);
  s.push_back('\'');
  return s;
}

}  // namespace zori
