/*
 * Writes and reads PEM blocks. DecodePEM looks for a begin line, skips headers, finds the end
 * line, checks that both name the same type and decodes what lies between. A malformed candidate
 * is no error: the search goes on from where the remaining text now starts, and the caller's block
 * is filled only on success.
 */
#include "base/pem.h"

#include "base/base64.h"

namespace zori {

std::string EncodePEM(std::string_view type, std::string_view der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    // append stops at the end of the string, so 100 characters give lines of 64 and 36.
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

namespace {

// One line without its end: trailing blanks, tabs and CR are dropped.
std::string_view GetLine(std::string_view data, std::string_view* rest) {
  // data is a copy of the view, so DecodePEM may pass the same variable as input and as rest.
  size_t nl = data.find('\n');
  std::string_view line = nl == std::string_view::npos ? data : data.substr(0, nl);
  *rest = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool DecodePEM(std::string_view text, PemBlock* block) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "\n-----END ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = text;
  bool at_start = true;
  for (;;) {
    // Only the very start of the text may hold a begin marker without a newline before it.
    if (at_start && rest.substr(0, kBegin.size()) == kBegin) {
      rest.remove_prefix(kBegin.size());
    } else {
      size_t pos = rest.find("\n" + std::string(kBegin));
      if (pos == std::string_view::npos) return false;
      rest.remove_prefix(pos + 1 + kBegin.size());
    }
    at_start = false;
    std::string_view type_line = GetLine(rest, &rest);
    if (type_line.size() < kDashes.size() ||
        type_line.substr(type_line.size() - kDashes.size()) != kDashes) {
      continue;
    }
    std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());
    // Optional "Key: value" headers before the body are skipped.
    bool has_headers = false;
    for (;;) {
      if (rest.empty()) return false;
      std::string_view next;
      std::string_view line = GetLine(rest, &next);
      // Base64 has no colon, so the first line without one belongs to the body and stays in rest.
      if (line.find(':') == std::string_view::npos) break;
      has_headers = true;
      rest = next;
    }
    size_t end_index;
    size_t trailer_index;
    // With an empty body the end line comes at once and its newline is already consumed, so the
    // marker is compared without its first character.
    if (!has_headers && rest.substr(0, kEnd.size() - 1) == kEnd.substr(1)) {
      end_index = 0;
      trailer_index = kEnd.size() - 1;
    } else {
      end_index = rest.find(kEnd);
      if (end_index == std::string_view::npos) continue;
      trailer_index = end_index + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailer_index);
    if (trailer.size() < type.size() + kDashes.size()) continue;
    if (trailer.substr(0, type.size()) != type ||
        trailer.substr(type.size(), kDashes.size()) != kDashes) {
      continue;
    }
    std::string_view after_end;
    // After the closing dashes only blanks, tabs or CR may follow on that line.
    if (!GetLine(trailer.substr(type.size() + kDashes.size()), &after_end).empty()) continue;
    // The body still holds its line breaks here, so Base64Decode has to accept them.
    auto bytes = Base64Decode(rest.substr(0, end_index));
    if (!bytes) continue;
    block->type = std::string(type);
    block->bytes = std::move(*bytes);
    return true;
  }
}

}  // namespace zori
