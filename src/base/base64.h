#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zori {

// Standard Base64 (RFC 4648 alphabet) with padding.
std::string Base64Encode(std::string_view bytes);
// The same, appended to `out`.
void Base64Append(std::string& out, std::string_view bytes);

// How much a decoder forgives.
enum class Base64Reading {
  // Keys and PEM bodies: blanks, tabs and line breaks may stand anywhere,
  // and the unused bits of the last group must be zero, so one text has
  // one meaning.
  kCanonical,
  // Relayed message bodies: line breaks are skipped, anything else outside
  // the alphabet is refused, and the unused bits are not looked at.
  kTolerant,
};

// The bytes a Base64 text stands for; "illegal base64 data" for anything
// else (a byte outside the alphabet, a short group, data after padding).
Expected<std::string> Base64Decode(std::string_view text,
                                   Base64Reading reading = Base64Reading::kCanonical);

}  // namespace zori
