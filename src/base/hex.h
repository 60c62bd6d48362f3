#pragma once

#include <string>
#include <string_view>

namespace zori {

// Two lower-case hexadecimal digits for each byte.
std::string HexLower(std::string_view bytes);

}  // namespace zori
