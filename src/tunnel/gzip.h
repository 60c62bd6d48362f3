#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zori::tunnel {

// Decodes a gzip body the way an HTTP client hands it back: one or more
// members, each checked against its CRC-32 and length. Empty input is an
// empty body. A body that would inflate past `limit` bytes is refused as
// soon as it does, since a small answer can claim a thousand times its
// size.
Expected<std::string> Gunzip(std::string_view data, uint64_t limit);

}  // namespace zori::tunnel
