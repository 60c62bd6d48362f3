#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zori::tunnel {

// Decodes a gzip body the way an HTTP client hands it back: one or more
// members, each checked against its CRC-32 and length. Empty input is an
// empty body.
Expected<std::string> Gunzip(std::string_view data);

}  // namespace zori::tunnel
