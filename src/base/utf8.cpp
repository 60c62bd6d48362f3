/*
 * Decodes, encodes and cuts UTF-8, and builds trimming and upper-casing on top. DecodeUtf8 is the
 * shared step: it reports a code point, how many bytes to advance and whether they were well
 * formed. Malformed input still advances by one byte, so loops over it always end.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>

namespace zori {

Utf8Step DecodeUtf8(const unsigned char* p, const unsigned char* end) {
  // Read without a bounds test, so callers must make sure that p is before end.
  const unsigned char lead = p[0];
  if (lead < 0x80) return {lead, 1, true};
  int length;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  uint32_t cp;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the invalid case,
  // as do stray continuation bytes and F5 upwards.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (int i = 1; i < length; ++i) {
    if (p + i >= end) return {0, 1, false};
    const unsigned char c = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return {0, 1, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is U+20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, length, true};
}

int Utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

size_t Utf8UnfinishedTail(std::string_view text) {
  // Three bytes back are enough, since a sequence of at most four lacks at least one byte when
  // unfinished.
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    // A tail of E2 82 finds E2 at 2 back, needs 3 and returns 2; with AC added it is complete and
    // returns 0.
    return static_cast<size_t>(Utf8SequenceLength(c)) > back ? back : 0;
  }
  return 0;
}

std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::string_view start = text.substr(0, max_bytes);
  // Drops a character the cut would split, so the result may be up to three bytes shorter than the
  // limit.
  return start.substr(0, start.size() - Utf8UnfinishedTail(start));
}

// Picks the shortest form for the value. Surrogates and values above U+10FFFF are not rejected, so
// callers must pass a valid code point.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  size_t first = text.size();
  size_t last = 0;  // one past the last character that is not white space
  for (const unsigned char* p = begin; p < end;) {
    const Utf8Step step = DecodeUtf8(p, end);
    // Malformed bytes count as text and are never trimmed away.
    if (!step.valid || !IsUnicodeSpace(step.code_point)) {
      const auto at = static_cast<size_t>(p - begin);
      if (first == text.size()) first = at;
      last = at + static_cast<size_t>(step.length);
    }
    p += step.length;
  }
  // Empty or all-blank text leaves first at the size and last at 0.
  if (first >= last) return {};
  return text.substr(first, last - first);
}

namespace {

struct UpperMapping {
  uint32_t code_point;
  uint32_t upper;
};

// Must be sorted by code_point for the binary search in ToUpperCodePoint.
constexpr UpperMapping kUpperMappings[] = {
#include "base/upper_table.inc"
};

}  // namespace

uint32_t ToUpperCodePoint(uint32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 0x20 : c;
  const auto* it =
      std::lower_bound(std::begin(kUpperMappings), std::end(kUpperMappings), c,
                       [](const UpperMapping& m, uint32_t value) { return m.code_point < value; });
  // lower_bound may stop at a larger code point, so only an exact match is used; a character
  // without an entry stays as it is.
  return it != std::end(kUpperMappings) && it->code_point == c ? it->upper : c;
}

std::string ToUpper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(ToUpperCodePoint(*p++)));
      continue;
    }
    const Utf8Step step = DecodeUtf8(p, end);
    if (step.valid) {
      // Encoded anew rather than patched in place, because the upper-case form may take a
      // different number of bytes.
      AppendUtf8(out, ToUpperCodePoint(step.code_point));
    } else {
      out.append(kReplacementUtf8);
    }
    p += step.length;
  }
  return out;
}

}  // namespace zori
