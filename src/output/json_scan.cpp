/*
 * Walks the text of a JSON object once, from left to right, and reports one member's value as a
 * pair of offsets, without decoding or copying it. FindMember goes from key to colon to value to
 * comma; SkipValue gives it the end of each key and value, and SkipBlanks carries it over the
 * white space between them.
 */
#include "output/json_scan.h"

#include "base/strings.h"

namespace zori::output {
namespace {

// Where a JSON value that starts at `at` ends, or npos when it is not
// well formed as far as its extent goes (the parser judges the rest).
size_t SkipValue(std::string_view text, size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') {
    for (size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        // The character after a backslash is passed over, so an escaped quote does not end the
        // string.
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (text[at] == '{' || text[at] == '[') {
    int depth = 0;
    for (size_t i = at; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        i = SkipValue(text, i);
        if (i == std::string_view::npos) return i;
        // SkipValue returned the offset after the closing quote; the loop's own ++i lands there
        // again, so a bracket right after a string still counts.
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t end = text.find_first_of(",}] \t\r\n", at);
  return end == std::string_view::npos ? text.size() : end;
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) {
    ++at;
  }
  return at;
}

}  // namespace

std::optional<std::pair<size_t, size_t>> FindMember(std::string_view text, std::string_view wanted,
                                                    KeyCase match) {
  size_t at = SkipBlanks(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  std::optional<std::pair<size_t, size_t>> found;
  at = SkipBlanks(text, at + 1);
  if (at < text.size() && text[at] == '}') return std::nullopt;
  for (;;) {
    size_t key_end = SkipValue(text, at);
    if (at >= text.size() || text[at] != '"' || key_end == std::string_view::npos) {
      return std::nullopt;
    }
    // Leaves out both quotes: in {"a":1}, at is 1 and key_end is 4, giving one character from
    // offset 2.
    std::string_view key = text.substr(at + 1, key_end - at - 2);
    // An escaped key is read the slow way.
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    at = SkipBlanks(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = SkipBlanks(text, at + 1);
    size_t value_end = SkipValue(text, at);
    if (value_end == std::string_view::npos) return std::nullopt;
    if (match == KeyCase::kAnyCase ? EqualFoldAscii(key, wanted) : key == wanted) {
      // A second match voids the first, so the scan goes on to the closing brace even after a hit;
      // under kAnyCase "ID" and "id" are such a pair.
      if (found) return std::nullopt;
      found = std::pair{at, value_end};
    }
    at = SkipBlanks(text, value_end);
    if (at < text.size() && text[at] == ',') {
      at = SkipBlanks(text, at + 1);
      continue;
    }
    if (at < text.size() && text[at] == '}') break;
    return std::nullopt;
  }
  return found;
}

}  // namespace zori::output
