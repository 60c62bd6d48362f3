#pragma once

#include <string>
#include <string_view>

namespace zori {

// A PEM block: "-----BEGIN TYPE-----", Base64 in 64-character lines, end line.
std::string EncodePEM(std::string_view type, std::string_view der);

struct PemBlock {
  std::string type;
  std::string bytes;
};
// The first well-formed PEM block in `text`, if any.
bool DecodePEM(std::string_view text, PemBlock* block);

}  // namespace zori
