#include "client/response_head.h"

namespace zori::client {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/d.d ddd" and nothing after: a status line whose reason is missing.
bool LacksReason(std::string_view line) {
  return line.size() == 12 && line.starts_with("HTTP/") && IsDigit(line[5]) && line[6] == '.' &&
         IsDigit(line[7]) && line[8] == ' ' && IsDigit(line[9]) && IsDigit(line[10]) &&
         IsDigit(line[11]);
}

}  // namespace

std::optional<size_t> FindHeadEnd(std::string_view data, size_t& scanned) {
  // `scanned` always sits at the start of a line not yet known to be blank.
  size_t line_start = scanned;
  for (;;) {
    size_t lf = data.find('\n', line_start);
    if (lf == std::string_view::npos) {
      scanned = line_start;
      return std::nullopt;
    }
    std::string_view line = data.substr(line_start, lf - line_start);
    // The status line never ends the head, even when a server sends an
    // empty one; the parser judges it.
    if (line_start > 0 && (line.empty() || line == "\r")) {
      scanned = 0;
      return lf + 1;
    }
    line_start = lf + 1;
  }
}

bool HasOverlongLine(std::string_view head) {
  size_t start = 0;
  while (start < head.size()) {
    size_t lf = head.find('\n', start);
    size_t end = lf == std::string_view::npos ? head.size() : lf;
    size_t length = end - start;
    if (length > 0 && head[end - 1] == '\r' && lf != std::string_view::npos) --length;
    if (length > kMaxHeaderLine) return true;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return false;
}

std::string NormalizeHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + head.size() / 16 + 2);
  size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    size_t lf = head.find('\n', start);
    if (lf == std::string_view::npos) {
      // An unfinished last line stays as it came.
      std::string_view rest = head.substr(start);
      out += rest;
      if (first && LacksReason(rest)) out += ' ';
      break;
    }
    std::string_view line = head.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += line;
    if (first && LacksReason(line)) out += ' ';
    out += "\r\n";
    first = false;
    start = lf + 1;
  }
  return out;
}

}  // namespace zori::client
