// The export archive's tar in process: what a hostile archive cannot make
// the reader do, and the names a member may have. That the system's tar
// reads what the writer makes is in tests/local/ustar_tar_test.cpp.

#include "local/ustar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "support/process.h"
#include "support/tar_fixture.h"

namespace zori::local {
namespace {

namespace fs = std::filesystem;

using testing::RawTarMember;

// A tar archive ends with two 512-byte blocks of zeros, hence 1024 bytes. The count constructor is
// needed because a string literal would end at its first NUL.
const std::string kEnd(1024, '\0');

// ExtractTar reads from a descriptor, so the archive goes through a real file. That file sits in a
// scratch directory of its own, so it never shows up in the tree a test inspects.
Expected<void> ExtractText(const std::string& archive, const std::string& dir) {
  testing::TempDir scratch;
  testing::WriteTextFile(scratch / "a.tar", archive);
  int fd = ::open((scratch / "a.tar").c_str(), O_RDONLY);
  auto result = ExtractTar(fd, dir);
  ::close(fd);
  return result;
}

// Sorted because directory iteration has no defined order. The iterator does not follow directory
// symlinks by default, so a link is listed as an entry and not walked.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Ustar, HostileArchivesAreRefusedAndNothingLandsOutside) {
  struct Case {
    const char* name;
    std::string archive;
  };
  std::string good = RawTarMember("ok.txt", '0', "fine");
  std::string bad_sum = RawTarMember("x", '0', "data");
  // The name starts at byte 0 of the header, so turning x into y raises the byte sum by one while
  // the stored checksum stays as it was.
  bad_sum[0] = 'y';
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
  // A fresh parent for each case keeps one archive's leftovers out of the next. The target is a
  // child of it, so a member that climbs one level lands where Tree can see it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir parent;
    fs::create_directory(parent / "dir");
    auto result = ExtractText(c.archive, parent / "dir");
    EXPECT_FALSE(result.has_value());
    // Only what the archive may name: never anything beside the target.
    EXPECT_EQ(Tree(parent.path()).front(), "dir");
    // A refused archive may leave earlier members under dir, such as ok.txt. A stray "escaped"
    // would sort after "dir" and pass the check on the first entry, so every path is looked at.
    for (const std::string& path : Tree(parent.path())) {
      EXPECT_TRUE(path == "dir" || path.starts_with("dir/")) << path;
      EXPECT_FALSE(fs::is_symlink(parent / path)) << path;
    }
  }
  // The absolute name lies outside the parent directory, where Tree cannot find it, so it needs
  // its own check.
  EXPECT_FALSE(fs::exists("/tmp/escaped"));
}

// Dot segments are refused even when the path would resolve inside the target, as a/../b does.
TEST(Ustar, SafeNames) {
  for (const char* name : {"a", "a/b", "projects/p/files/objects/ab", "outbox/x.eml"}) {
    EXPECT_TRUE(SafeMemberName(name)) << name;
  }
  for (const char* name : {"", "/a", "a//b", "./a", "a/.", "..", "a/../b", "a\\b", "a\nb"}) {
    EXPECT_FALSE(SafeMemberName(name)) << name;
  }
}

}  // namespace
}  // namespace zori::local
