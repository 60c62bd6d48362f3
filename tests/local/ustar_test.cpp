// The export archive's tar: what the writer makes, the reader gives back
// (and GNU tar reads), and what a hostile archive cannot make the reader do.

#include "local/ustar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "local/tar_fixture.h"
#include "support/process.h"

namespace zori::local {
namespace {

namespace fs = std::filesystem;

using testing::RawTarMember;

// Checks the tar writer and reader from both sides: archives made by `TarWriter` are listed by the
// system's tar and unpacked by `ExtractTar`, and hand-made bad archives go through `ExtractText`
// to see that they are refused. `Tree` then shows what the reader left on disk. The bad archives
// are strings joined from `RawTarMember` pieces, and this constant closes them: a tar ends with
// two zero blocks of 512 bytes, 1024 in all.
const std::string kEnd(1024, '\0');

// `ExtractTar` reads from a descriptor, so the string goes through a file first. That file sits in
// its own scratch directory, so it never shows up in a listing of `dir`.
Expected<void> ExtractText(const std::string& archive, const std::string& dir) {
  testing::TempDir scratch;
  testing::WriteTextFile(scratch / "a.tar", archive);
  int fd = ::open((scratch / "a.tar").c_str(), O_RDONLY);
  auto result = ExtractTar(fd, dir);
  ::close(fd);
  return result;
}

// Paths are relative to `dir` and sorted, because directory iteration has no fixed order. The
// iterator does not follow directory symlinks by default, so a link to `/etc` would appear as one
// entry.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Ustar, WhatIsWrittenIsReadBackAndTarAgrees) {
  testing::TempDir dir;
  // 44 characters of path plus 64 make 108, more than the 100 bytes of a ustar name field, so the
  // writer has to split the name at a slash.
  std::string long_name = "projects/prj_0123456789abcdef/files/objects/" + std::string(64, 'a');
  // 70000 bytes are 136 blocks of 512 and 368 more, so the last block has to be padded with 144
  // bytes and the reader has to drop them again.
  testing::WriteTextFile(dir / "big", std::string(70000, 'z'));
  {
    int fd = ::open((dir / "a.tar").c_str(), O_WRONLY | O_CREAT, 0600);
    TarWriter tar(fd);
    ASSERT_TRUE(tar.AddBytes("one.txt", "first\n", 0).has_value());
    ASSERT_TRUE(tar.AddBytes(long_name, "", 0).has_value());
    int big = ::open((dir / "big").c_str(), O_RDONLY);
    ASSERT_TRUE(tar.AddFile("nested/big", big, 70000, 1700000000).has_value());
    ::close(big);
    // Refused names come before `Finish` on purpose: the exact listing below shows that they leave
    // nothing behind in the archive.
    EXPECT_FALSE(tar.AddBytes("../escape", "x", 0).has_value());
    EXPECT_FALSE(tar.AddBytes(std::string(120, 'n'), "x", 0).has_value());  // no slash to split at
    ASSERT_TRUE(tar.Finish().has_value());
    ::close(fd);
  }
  testing::RunOptions options;
  options.program = "/usr/bin/tar";
  testing::RunResult listed = testing::RunProcess({"-tf", dir / "a.tar"}, options);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "one.txt\n" + long_name + "\nnested/big\n");

  fs::create_directory(dir / "out");
  int fd = ::open((dir / "a.tar").c_str(), O_RDONLY);
  auto extracted = ExtractTar(fd, dir / "out");
  ::close(fd);
  ASSERT_TRUE(extracted.has_value()) << extracted.error().message;
  EXPECT_EQ(testing::ReadTextFile(dir / "out/one.txt"), "first\n");
  EXPECT_EQ(testing::ReadTextFile(dir / "out/nested/big"), std::string(70000, 'z'));
  EXPECT_TRUE(fs::exists(dir / ("out/" + long_name)));
  // Compared for equality, so any bit for group or others fails the test too.
  EXPECT_EQ(fs::status(dir / "out/one.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Ustar, HostileArchivesAreRefusedAndNothingLandsOutside) {
  struct Case {
    const char* name;
    std::string archive;
  };
  std::string good = RawTarMember("ok.txt", '0', "fine");
  std::string bad_sum = RawTarMember("x", '0', "data");
  // The name is the first field of a header. Turning `x` into `y` after the checksum was made
  // raises the true sum by one, so the stored sum no longer fits.
  bad_sum[0] = 'y';
  // Most rows end with `kEnd`, so a missing end marker cannot be the reason they are refused. The
  // cut one needs a 512-byte header and 2048 bytes of padded data; 1024 bytes leave it a single
  // data block.
  const Case cases[] = {
      {"parent segment", good + RawTarMember("../escaped", '0', "x") + kEnd},
      {"parent inside", RawTarMember("a/../../escaped", '0', "x") + kEnd},
      {"absolute", RawTarMember("/tmp/escaped", '0', "x") + kEnd},
      {"symbolic link",
       RawTarMember("link", '2', "", "/etc") + RawTarMember("link/x", '0', "x") + kEnd},
      {"hard link", RawTarMember("hard", '1', "", "/etc/passwd") + kEnd},
      {"device", RawTarMember("dev", '3', "") + kEnd},
      {"fifo", RawTarMember("fifo", '6', "") + kEnd},
      {"extended header", RawTarMember("pax", 'x', "30 path=../../escaped\n") + kEnd},
      {"GNU long name", RawTarMember("././@LongLink", 'L', "../escaped") + kEnd},
      {"same name twice", good + good + kEnd},
      {"bad checksum", bad_sum + kEnd},
      {"cut short in a member", RawTarMember("big", '0', std::string(2000, 'x')).substr(0, 1024)},
      {"no end marker", good},
      {"not a tar", std::string(512, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir parent;
    // The target is one level below the temporary directory, so a member that climbs out with `..`
    // lands in `parent`, where `Tree` can see it.
    fs::create_directory(parent / "dir");
    auto result = ExtractText(c.archive, parent / "dir");
    EXPECT_FALSE(result.has_value());
    // Only what the archive may name: never anything beside the target.
    EXPECT_EQ(Tree(parent.path()).front(), "dir");
    for (const std::string& path : Tree(parent.path())) {
      EXPECT_TRUE(path == "dir" || path.starts_with("dir/")) << path;
      EXPECT_FALSE(fs::is_symlink(parent / path)) << path;
    }
  }
  // The absolute name would land outside `parent`, so it has to be looked for separately.
  EXPECT_FALSE(fs::exists("/tmp/escaped"));
}

TEST(Ustar, SafeNames) {
  for (const char* name : {"a", "a/b", "projects/p/files/objects/ab", "outbox/x.eml"}) {
    EXPECT_TRUE(SafeMemberName(name)) << name;
  }
  // Refused here are the empty name, a leading slash, empty segments, `.` and `..` segments, a
  // backslash and a newline.
  for (const char* name : {"", "/a", "a//b", "./a", "a/.", "..", "a/../b", "a\\b", "a\nb"}) {
    EXPECT_FALSE(SafeMemberName(name)) << name;
  }
}

}  // namespace
}  // namespace zori::local
