/*
 * Decides which bytes each part of a URL must escape, and converts text both ways. PercentEscapes
 * holds the table, and PercentEncode asks it about each byte except the blank of a query
 * component. Decoding needs no set, only the meaning of '+'.
 */
#include "base/percent.h"

#include "base/hex.h"

namespace zori {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool IsSubDelimiter(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool PercentEscapes(unsigned char c, PercentSet set) {
  if (IsUnreserved(c)) return false;
  if (set == PercentSet::kUnreserved) return true;
  // Settled before the switch, where ':' and several sub-delimiters would otherwise end up escaped
  // for a host.
  if (set == PercentSet::kHost &&
      (IsSubDelimiter(c) || c == ':' || c == '[' || c == ']' || c == '<' || c == '>' || c == '"')) {
    return false;
  }
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (set) {
        case PercentSet::kPath:
          return c == '?';
        case PercentSet::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case PercentSet::kUserInfo:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case PercentSet::kQueryComponent:
          return true;
        case PercentSet::kFragment:
          return false;
        // For a host only '/', '?' and '@' get this far, and they leave both switches to be
        // escaped at the end.
        case PercentSet::kHost:
        case PercentSet::kUnreserved:
          break;
      }
      break;
  }
  if (set == PercentSet::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  // What no rule kept is escaped, '%' included, so "50%" becomes "50%25" and decodes back to
  // itself.
  return true;
}

std::string PercentEncode(std::string_view text, PercentSet set) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Tested first, or the blank would become %20. A real '+' is written %2B here, so the two stay
    // distinct.
    if (c == ' ' && set == PercentSet::kQueryComponent) {
      out += '+';
    } else if (PercentEscapes(c, set)) {
      out += '%';
      AppendHexByte(out, c, HexCase::kUpper);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 already reaches it.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexDigitValue(text[i + 1]), lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 and 15, hence 47, a '/'. Decoded bytes are not scanned again, so "%2541"
      // yields "%41".
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plus == PlusSign::kBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zori
