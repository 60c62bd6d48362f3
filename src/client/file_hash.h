#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace zori::client {

// How much of a file the hash is handed at a time.
inline constexpr size_t kFileHashPiece = 256 * 1024;

// SHA-256 of a file (32 raw bytes), read in one streaming pass; `size`,
// when given, receives the number of bytes hashed.
Expected<std::string> Sha256File(const std::string& path, uint64_t* size);

}  // namespace zori::client
