/*
 * Copies text in the steps DecodeUtf8 finds, so longer characters pass through whole and only
 * single bytes reach the switch of references.
 */
#include "base/html_escape.h"

#include "base/utf8.h"

namespace zori {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    Utf8Step step = DecodeUtf8(p, end);
    // A malformed step has length 1, so each bad byte gets its own U+FFFD and decoding resumes at
    // the very next byte.
    if (!step.valid || step.code_point == 0) {
      out += "\xEF\xBF\xBD";
    } else if (step.length > 1) {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(step.length));
    } else {
      switch (*p) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        default:
          out += static_cast<char>(*p);
      }
    }
    p += step.length;
  }
  return out;
}

}  // namespace zori
