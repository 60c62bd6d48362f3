#include "client/file_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "base/hex.h"
#include "base/sha256.h"
#include "support/process.h"

namespace zori::client {
namespace {

using testing::TempDir;
using testing::WriteTextFile;

// Bytes that differ from piece to piece, so a piece hashed twice, skipped
// or taken out of order changes the digest.
std::string PatternBytes(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

TEST(FileHash, KnownDigest) {
  TempDir dir;
  WriteTextFile(dir / "abc", "abc");
  uint64_t size = 0;
  auto digest = Sha256File(dir / "abc", &size);
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(HexLower(*digest), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(size, 3u);
}

// The reader hands over fixed pieces through a small ring; files ending
// on either side of a piece, and of the ring wrapping round, hash like
// the same bytes in one go (libsodium's code, not the one under test).
TEST(FileHash, MatchesTheBytesWhereverTheFileEnds) {
  constexpr size_t kPiece = kFileHashPiece;
  const size_t sizes[] = {0,
                          1,
                          kPiece - 1,
                          kPiece,
                          kPiece + 1,
                          4 * kPiece - 1,
                          4 * kPiece,
                          4 * kPiece + 1,
                          11 * kPiece + 7};
  TempDir dir;
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string content = PatternBytes(n);
    WriteTextFile(dir / "f", content);
    uint64_t size = 99;
    auto digest = Sha256File(dir / "f", &size);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(HexLower(*digest), HexLower(Sha256(content)));
    EXPECT_EQ(size, n);
  }
}

TEST(FileHash, ReportsWhyTheFileCannotBeRead) {
  TempDir dir;
  ::mkdir((dir / "adir").c_str(), 0755);
  const std::pair<std::string, std::string> cases[] = {
      {dir / "missing", "open " + dir / "missing" + ": no such file or directory"},
      // Opens, then fails on the reader's first read.
      {dir / "adir", "read " + dir / "adir" + ": is a directory"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    auto digest = Sha256File(path, nullptr);
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().message, message);
  }
}

}  // namespace
}  // namespace zori::client
