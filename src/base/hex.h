#pragma once

#include <string>
#include <string_view>

namespace zori {

// The digits of base sixteen, in the two cases our formats ask for: JSON,
// hashes and messages write them lower-case, percent and quoted-printable
// escapes upper-case.
inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

enum class HexCase { kLower, kUpper };

// Two hexadecimal digits for the byte `c`, appended to `out`.
void AppendHexByte(std::string& out, unsigned char c, HexCase letters);

// The value of a hexadecimal digit of either case, or -1 for any other
// byte.
int HexDigitValue(char c);

// Two lower-case hexadecimal digits for each byte.
std::string HexLower(std::string_view bytes);

}  // namespace zori
