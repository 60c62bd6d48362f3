#pragma once

// Tar members written byte by byte, so that tests can build the archives
// our own writer refuses to make.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace zori::testing {

inline std::string RawTarMember(const std::string& name, char type, const std::string& data,
                                const std::string& link = "") {
  std::string block(512, '\0');
  auto octal = [&](size_t at, size_t width, uint64_t value) {
    for (size_t i = width - 1; i-- > 0;) {
      block[at + i] = static_cast<char>('0' + (value & 7));
      value >>= 3;
    }
  };
  std::memcpy(block.data(), name.data(), std::min<size_t>(name.size(), 100));
  octal(100, 8, 0600);
  octal(124, 12, data.size());
  octal(136, 12, 0);
  block[156] = type;
  std::memcpy(block.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(block.data() + 257,
              "ustar\0"
              "00",
              8);
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  octal(148, 7, sum);
  return block + data + std::string((512 - data.size() % 512) % 512, '\0');
}

// The two empty blocks that end an archive.
inline std::string TarEnd() { return std::string(1024, '\0'); }

}  // namespace zori::testing
