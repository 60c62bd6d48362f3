/*
 * Writes and reads tar archives as a run of 512-byte blocks. On the write side a member is a
 * header block, its content and zero padding to the next block boundary, and Finish has to come
 * last because ExtractTar succeeds only once it meets a zero block. On the read side each header
 * passes its checksum, magic, type, name and size checks before anything is created on disk. Both
 * sides share Checksum and SafeMemberName, so a name the writer takes also passes the reader's
 * name check.
 */
#include "local/ustar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "base/exit.h"
#include "base/os.h"
#include "base/unique_fd.h"

namespace zori::local {
namespace {

constexpr size_t kBlock = 512;
using Block = std::array<char, kBlock>;

// Field offsets and sizes of a ustar header.
constexpr size_t kNameAt = 0, kNameSize = 100;
constexpr size_t kModeAt = 100, kUidAt = 108, kGidAt = 116;
constexpr size_t kSizeAt = 124, kSizeSize = 12;
constexpr size_t kMtimeAt = 136;
constexpr size_t kSumAt = 148, kSumSize = 8;
constexpr size_t kTypeAt = 156;
constexpr size_t kMagicAt = 257;
constexpr size_t kPrefixAt = 345, kPrefixSize = 155;

// Digits are filled from the right, three bits at a time, so 0600 in a width of 8 becomes
// "0000600" and a NUL. Bits beyond the width are dropped without an error.
void Octal(Block& block, size_t at, size_t width, uint64_t value) {
  // width - 1 digits and a NUL, as ustar writes them; callers keep the
  // value within them.
  for (size_t i = width - 1; i-- > 0;) {
    block[at + i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  block[at + width - 1] = '\0';
}

// The checksum field itself counts as eight spaces, so the result is the same before the field is
// filled in and after. The largest sum, 512 * 255 = 130560, is 377000 in octal and fits the six
// digits Header writes.
unsigned Checksum(const Block& block) {
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    bool in_sum = i >= kSumAt && i < kSumAt + kSumSize;
    sum += in_sum ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

// Accepts leading spaces, then octal digits, then only spaces or NULs up to the field's end. A
// field without a digit is an error, not zero.
std::optional<uint64_t> ParseOctal(const Block& block, size_t at, size_t width) {
  uint64_t value = 0;
  size_t i = at;
  while (i < at + width && block[i] == ' ') ++i;
  bool digits = false;
  for (; i < at + width && block[i] >= '0' && block[i] <= '7'; ++i) {
    // With the value below 2^60 here, the next step stays below 2^63 and cannot overflow.
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(block[i] - '0');
    digits = true;
  }
  for (; i < at + width; ++i) {
    if (block[i] != ' ' && block[i] != '\0') return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return value;
}

// A name that fills its field has no NUL after it, so the length is bounded by the width.
std::string Field(const Block& block, size_t at, size_t width) {
  const char* start = block.data() + at;
  return std::string(start, strnlen(start, width));
}

// Loops because a read may return less than a block, from a pipe for instance. An end exactly
// between blocks succeeds with `*eof` set, and the block then holds nothing new; with a null `eof`
// it is an error. An end inside a block always is.
Expected<void> ReadBlock(int fd, Block& block, bool* eof) {
  size_t got = 0;
  while (got < kBlock) {
    ssize_t n = ::read(fd, block.data() + got, kBlock - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read the archive: " + ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (eof) *eof = got == 0;
  if (got != 0 && got != kBlock) return Fail("the archive is cut short");
  if (got == 0 && !eof) return Fail("the archive is cut short");
  return {};
}

}  // namespace

Expected<void> TarWriter::Write(const char* data, size_t size) {
  if (!WriteAll(fd_, std::string_view(data, size))) {
    return Fail("write the archive: " + ErrnoText(errno));
  }
  return {};
}

// A size of 1000 leaves 488 bytes in the last block, so 24 zeros follow; a multiple of 512 gets
// none.
Expected<void> TarWriter::Pad(uint64_t size) {
  static const Block kZeros{};
  size_t rest = static_cast<size_t>(size % kBlock);
  if (rest == 0) return {};
  return Write(kZeros.data(), kBlock - rest);
}

// The block is written only after every check has passed, so a refused name or size adds nothing
// to the archive.
Expected<void> TarWriter::Header(std::string_view name, uint64_t size, int64_t mtime) {
  if (!SafeMemberName(name)) return Fail("cannot archive the name " + std::string(name));
  Block block{};
  std::string_view prefix;
  std::string_view rest = name;
  if (name.size() > kNameSize) {
    // Long names are split at a slash: up to 155 bytes before it, 100 after.
    size_t slash = name.rfind('/', kPrefixSize);
    // The slash found is the last one at index 155 or before, which leaves the shortest rest: if
    // that is over 100 bytes, no other split fits. A 160-byte name with slashes at 20 and 70
    // becomes a 70-byte prefix and an 89-byte rest.
    if (slash == std::string_view::npos || slash == 0 || name.size() - slash - 1 > kNameSize) {
      return Fail("name too long for the archive: " + std::string(name));
    }
    prefix = name.substr(0, slash);
    rest = name.substr(slash + 1);
  }
  std::copy(rest.begin(), rest.end(), block.begin() + kNameAt);
  std::copy(prefix.begin(), prefix.end(), block.begin() + kPrefixAt);
  Octal(block, kModeAt, 8, 0600);
  Octal(block, kUidAt, 8, 0);
  Octal(block, kGidAt, 8, 0);
  // Eleven octal digits hold 33 bits, so one byte under 8 GiB is the largest size.
  if (size >= (uint64_t{1} << 33))
    return Fail("file too large for the archive: " + std::string(name));
  Octal(block, kSizeAt, kSizeSize, size);
  Octal(block, kMtimeAt, 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  block[kTypeAt] = '0';
  // The literal is in two pieces because "\000" would be read as a single octal escape.
  std::memcpy(block.data() + kMagicAt,
              "ustar\0"
              "00",
              8);
  // This comes after every other field, since the sum covers them. It fills seven bytes, NUL
  // included, and the space below is the eighth.
  std::snprintf(block.data() + kSumAt, kSumSize, "%06o", Checksum(block));
  block[kSumAt + 7] = ' ';
  return Write(block.data(), kBlock);
}

Expected<void> TarWriter::AddBytes(std::string_view name, std::string_view data, int64_t mtime) {
  if (auto h = Header(name, data.size(), mtime); !h) return h;
  if (auto w = Write(data.data(), data.size()); !w) return w;
  return Pad(data.size());
}

// Copies from the file's current offset and stops at `size`, so bytes appended to the file
// meanwhile are left out and the content matches the header already written.
Expected<void> TarWriter::AddFile(std::string_view name, int file, uint64_t size, int64_t mtime) {
  if (auto h = Header(name, size, mtime); !h) return h;
  std::array<char, 64 * 1024> buffer;
  uint64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(file, buffer.data(), std::min<uint64_t>(left, buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + std::string(name) + ": " + ErrnoText(errno));
    // A file that shrank while it was read cannot be taken back out of the
    // archive: the whole export fails rather than hold a wrong member.
    if (n == 0) return Fail(std::string(name) + " changed while it was archived");
    if (auto w = Write(buffer.data(), static_cast<size_t>(n)); !w) return w;
    left -= static_cast<uint64_t>(n);
  }
  return Pad(size);
}

Expected<void> TarWriter::Finish() {
  static const std::array<char, 2 * kBlock> kEnd{};
  return Write(kEnd.data(), kEnd.size());
}

bool SafeMemberName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t at = 0;
  // The bound is inclusive so that a trailing slash yields one more, empty segment: "a/" is
  // refused on its second turn.
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    std::string_view segment = name.substr(at, end - at);
    if (segment.empty() || segment == "." || segment == "..") return false;
    at = end + 1;
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return false;
  }
  return true;
}

// Each turn consumes one header and all of its data blocks, so the next read starts at a header.
// `block` is reused for the data, which is why name, type and size are taken out first.
Expected<void> ExtractTar(int fd, const std::string& dir) {
  Block block;
  while (true) {
    bool eof = false;
    if (auto read = ReadBlock(fd, block, &eof); !read) return read;
    if (eof) return Fail("the archive is cut short (no end marker)");
    // Must precede the checksum test, which a zero block fails for lack of digits. The first zero
    // block ends the archive; a second is not read.
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) return {};
    auto sum = ParseOctal(block, kSumAt, kSumSize);
    if (!sum || *sum != Checksum(block)) return Fail("not a tar archive (bad header checksum)");
    if (std::memcmp(block.data() + kMagicAt, "ustar", 5) != 0) {
      return Fail("not a ustar archive");
    }
    std::string name = Field(block, kNameAt, kNameSize);
    std::string prefix = Field(block, kPrefixAt, kPrefixSize);
    if (!prefix.empty()) name = prefix + "/" + name;
    char type = block[kTypeAt];
    bool directory = type == '5';
    // SafeMemberName would refuse the slash that directory names commonly end in. Only one is
    // removed, so "a//" is still refused.
    if (directory && name.ends_with('/')) name.pop_back();
    if (type != '0' && type != '\0' && !directory) {
      return Fail("the archive holds " + name + ", which is not a plain file or directory");
    }
    if (!SafeMemberName(name)) return Fail("the archive holds an unsafe name: " + name);
    auto size = ParseOctal(block, kSizeAt, kSizeSize);
    // A directory's data blocks would not be skipped below and would be taken for the next header.
    if (!size || (directory && *size != 0)) return Fail("bad size for " + name);
    std::string path = dir + "/" + name;
    std::string parent = path.substr(0, path.rfind('/'));
    ZORI_TRY(MkdirAll(parent, 0700));
    if (directory) {
      // The directory may already exist as the parent of an earlier member.
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return zori::unexpected(OsError("mkdir", path, errno));
      }
      continue;
    }
    // A new file each time: a name given twice, or one that was made a
    // directory, is refused rather than followed or overwritten.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return zori::unexpected(OsError("create", path, errno));
    uint64_t left = *size;
    Expected<void> copied;
    while (left > 0 && copied) {
      bool end = false;
      copied = ReadBlock(fd, block, &end);
      if (copied && end) copied = Fail("the archive is cut short in " + name);
      if (!copied) break;
      // The last block carries padding that must not reach the file: 1000 bytes are written as 512
      // and 488.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBlock));
      if (!WriteAll(out.get(), std::string_view(block.data(), n))) {
        copied = zori::unexpected(OsError("write", path, errno));
      }
      left -= n;
    }
    // Write errors that the system reports only when data reaches the disk show up here.
    if (copied && ::fsync(out.get()) != 0) copied = zori::unexpected(OsError("write", path, errno));
    if (!copied) return copied;
  }
}

}  // namespace zori::local
