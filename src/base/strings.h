#pragma once

#include <string>
#include <string_view>

namespace zori {

// Compares two texts with ASCII letters folded to one case; every other byte
// must match exactly. Header names, JSON keys of the platform's records and
// file extensions are all compared this way, whatever the machine's locale.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// ASCII letters turned to one case; every other byte stays as it is, so the
// machine's locale never changes a protocol word or a file name.
char LowerAscii(char c);
std::string LowerAscii(std::string_view s);
std::string UpperAscii(std::string_view s);

// Blanks and tabs: what separates words within a line.
inline constexpr std::string_view kBlanks = " \t";

// `s` without the bytes of `chars` at its start, its end, or both.
std::string_view TrimLeft(std::string_view s, std::string_view chars = kBlanks);
std::string_view TrimRight(std::string_view s, std::string_view chars = kBlanks);
std::string_view Trim(std::string_view s, std::string_view chars = kBlanks);

}  // namespace zori
