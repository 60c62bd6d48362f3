#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zori {

struct Utf8Step {
  uint32_t code_point;  // meaningful only when valid
  int length;           // bytes consumed: the sequence, or 1 when invalid
  bool valid;
};

// Decodes the sequence at p (p < end). An invalid sequence consumes one
// byte, so every byte that is not part of a valid sequence stands for one
// U+FFFD: a truncated three-byte sequence becomes two replacement
// characters, the way the platform's own encoder writes it.
Utf8Step DecodeUtf8(const unsigned char* p, const unsigned char* end);

void AppendUtf8(std::string& out, uint32_t code_point);

// The length of the sequence a lead byte announces: 2 for C2 to DF, 3 for
// E0 to EF, 4 for F0 to F4, and 0 for a byte that cannot start one (ASCII,
// continuation bytes, C0, C1, F5 to FF).
int Utf8SequenceLength(unsigned char lead);

// How many bytes at the end of `text` start a character that is not
// finished within it: a lead byte followed by fewer continuation bytes than
// it announces. A stream holds these back until the rest arrives.
size_t Utf8UnfinishedTail(std::string_view text);

// The one rule for cutting UTF-8 text to a size: at most `max_bytes` bytes
// of `text`, ending before a character the cut would split. Bytes that are
// not part of a character (stray continuation bytes, C0, F5 to FF) are
// cut where they fall, each standing for itself. A marker for the cut, if
// any, is the caller's to add.
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// Unicode's White_Space property: the ASCII tab to carriage return and
// blank, NEL, NBSP, the ogham space mark, U+2000 to U+200A, the line and
// paragraph separators, the narrow NBSP, the medium mathematical space and
// the ideographic space. The set has not changed since Unicode 6.3; U+200B
// (zero width space) is not in it.
bool IsUnicodeSpace(uint32_t code_point);

// `text` without White_Space characters at its start and end. Invalid
// UTF-8 is never white space, so it stays.
std::string_view TrimUnicodeSpace(std::string_view text);

// Simple (one to one) upper-case mapping of a code point, from the Unicode
// database of the same version as the printable table (tools/gen_upper.py
// writes upper_table.inc); code points without one map to themselves, so
// "ß" stays. A table of our own rather than towupper(), because the output
// must not depend on which locales the machine has installed.
uint32_t ToUpperCodePoint(uint32_t code_point);

// Upper-cases UTF-8 text with ToUpperCodePoint; invalid sequences become
// U+FFFD.
std::string ToUpper(std::string_view text);

}  // namespace zori
