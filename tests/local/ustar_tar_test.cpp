// The export archive's tar as the system's tar reads it: what the writer
// makes, the reader gives back and /usr/bin/tar lists. It runs another
// program, so it is not among the in-process tests of tests/local_unit/.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "local/ustar.h"
#include "support/process.h"

namespace zori::local {
namespace {

namespace fs = std::filesystem;

TEST(Ustar, WhatIsWrittenIsReadBackAndTarAgrees) {
  testing::TempDir dir;
  std::string long_name = "projects/prj_0123456789abcdef/files/objects/" + std::string(64, 'a');
  testing::WriteTextFile(dir / "big", std::string(70000, 'z'));
  {
    int fd = ::open((dir / "a.tar").c_str(), O_WRONLY | O_CREAT, 0600);
    TarWriter tar(fd);
    ASSERT_TRUE(tar.AddBytes("one.txt", "first\n", 0).has_value());
    ASSERT_TRUE(tar.AddBytes(long_name, "", 0).has_value());
    int big = ::open((dir / "big").c_str(), O_RDONLY);
    ASSERT_TRUE(tar.AddFile("nested/big", big, 70000, 1700000000).has_value());
    ::close(big);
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
  EXPECT_EQ(fs::status(dir / "out/one.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace zori::local
