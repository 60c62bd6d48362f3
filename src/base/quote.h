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
std::string QuoteGo(std::string_view s);

}  // namespace zori
