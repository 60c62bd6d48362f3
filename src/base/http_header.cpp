/*
 * Checks header names and values byte by byte and brings names to one spelling; a name that fails
 * the token check is left alone.
 */
#include "base/http_header.h"

#include <algorithm>

namespace zori {
namespace {

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool IsHeaderToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  if (!IsHeaderToken(key)) return key;
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter after a hyphen is raised and the others lowered: "x-API-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return key;
}

bool ValidHeaderValue(std::string_view v) {
  // Taken as unsigned, bytes from 0x80 up stay out of the c < 0x20 test.
  return std::none_of(v.begin(), v.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace zori
