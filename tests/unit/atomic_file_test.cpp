/*
 * Checks that AtomicFile writes to a temporary file beside its target and changes the target only
 * on Commit, and that WriteFileAtomic picks the right file mode. Each test works in its own
 * TempDir and lists it at the end, so a leftover temporary file fails the comparison.
 */
#include "base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace zori {
namespace {

using testing::DirEntries;
using testing::FileMode;
using testing::ReadTextFile;
using testing::TempDir;
using testing::WriteTextFile;

TEST(AtomicFile, StreamsBesideTheTargetAndReplacesItOnlyOnCommit) {
  TempDir dir;
  std::string target = dir / "state.json";
  WriteTextFile(target, "old", 0600);
  for (auto sync : {AtomicFile::Sync::kYes, AtomicFile::Sync::kNo}) {
    {
      // The inner block ends this file's life before the directory is listed, so its destructor
      // must do the cleaning up.
      auto file = AtomicFile::Create(target, ".state.part-");
      ASSERT_TRUE(file) << file.error().message;
      EXPECT_TRUE(file->temp_path().starts_with(dir / ".state.part-")) << file->temp_path();
      ASSERT_TRUE(file->Write("half"));
      EXPECT_EQ(ReadTextFile(target), "old");
      // Dropped without Commit: a failed write leaves the target and no temporary file.
    }
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"state.json"});
    auto file = AtomicFile::Create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("new "));
    ASSERT_TRUE(file->Write("content"));
    ASSERT_TRUE(file->Commit(sync));
    EXPECT_EQ(ReadTextFile(target), "new content");
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"state.json"});
    // Puts the old content back so that the second sync mode starts from the same state.
    WriteTextFile(target, "old", 0600);
  }
}

TEST(AtomicFile, FailuresNameTheFileAndLeaveNothingBehind) {
  TempDir dir;
  auto missing = AtomicFile::Create(dir / "no/such/x");
  ASSERT_FALSE(missing);
  // With no prefix given, the temporary name is built from the target's own, as a dot file; the
  // error shows the unfilled pattern.
  EXPECT_EQ(missing.error().message,
            "open " + dir / "no/such/.x.tmp-XXXXXX" + ": no such file or directory");

  // The rename fails (a directory is in the way): the message uses the
  // caller's name for the file, and the temporary file is gone at once.
  std::filesystem::create_directories(dir / "taken/inside");
  auto file = AtomicFile::Create(dir / "taken", {}, "what-the-user-typed");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("x"));
  auto committed = file->Commit(AtomicFile::Sync::kYes);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message, "rename what-the-user-typed: is a directory");
  // The file object is still alive here, so the failed Commit itself must have removed the
  // temporary file.
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicFile, WriteFileAtomicGivesANewFileItsModeAndKeepsAnOldOnesMode) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "new", "secret", 0600));
  EXPECT_EQ(FileMode(dir / "new"), 0600);
  EXPECT_EQ(ReadTextFile(dir / "new"), "secret");
  WriteTextFile(dir / "old", "x", 0640);
  ASSERT_TRUE(WriteFileAtomic(dir / "old", "y", 0600));
  // The 0600 passed above applies only to a file that did not exist; the 0640 already there wins.
  EXPECT_EQ(FileMode(dir / "old"), 0640);
  EXPECT_EQ(ReadTextFile(dir / "old"), "y");
  EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"new", "old"}));
}

}  // namespace
}  // namespace zori
