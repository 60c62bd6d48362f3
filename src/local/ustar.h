#pragma once

// A small ustar (POSIX tar) writer and a strict reader, for the data
// directory's export archive. The reader takes regular files and
// directories only, with relative names free of "..": whatever else an
// archive holds (links, devices, absolute or escaping paths, extended
// headers) refuses the whole archive.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zori::local {

class TarWriter {
 public:
  // Writes to `fd`, which stays the caller's.
  explicit TarWriter(int fd) : fd_(fd) {}

  // A member with `data` as its content.
  Expected<void> AddBytes(std::string_view name, std::string_view data, int64_t mtime);
  // A member with the content of the open file `file` (read to its end,
  // `size` bytes announced).
  Expected<void> AddFile(std::string_view name, int file, uint64_t size, int64_t mtime);
  // The two empty blocks that end an archive.
  Expected<void> Finish();

 private:
  Expected<void> Header(std::string_view name, uint64_t size, int64_t mtime);
  Expected<void> Write(const char* data, size_t size);
  Expected<void> Pad(uint64_t size);
  int fd_;
};

// Whether `name` may be extracted: relative, no empty, "." or ".."
// segments, no control characters.
bool SafeMemberName(std::string_view name);

// Extracts the archive read from `fd` into the existing, empty directory
// `dir`: files 0600, directories 0700, each name at most once. An error for
// the first member that breaks the rules; what was extracted before it is
// left for the caller to remove.
Expected<void> ExtractTar(int fd, const std::string& dir);

}  // namespace zori::local
