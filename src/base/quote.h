#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zori {

// Whether a code point is printable: a letter, mark, number, punctuation or
// symbol, or the ASCII space.
bool IsPrintable(uint32_t rune);

// A double-quoted string in which nothing hides: quotes and backslashes are
// escaped, the usual control characters become \a \b \f \n \r \t \v, other
// non-printable code points become \xHH (ASCII), \uHHHH or \UHHHHHHHH, and a
// byte that is not part of well-formed UTF-8 becomes \xHH.
std::string QuoteVisible(std::string_view s);

// One byte in single quotes, as error messages name an offending byte:
// 'x', '\n', '\x01'. A byte above ASCII is named as the Latin-1 character
// of that number, escaped as '\u00HH' when that character is not printable.
std::string QuoteByte(unsigned char c);

}  // namespace zori
