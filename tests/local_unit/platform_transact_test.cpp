// Platform::Transact in process: what cannot be rolled back (a project's
// directory, its connectors) happens only once the change has committed.

#include <gtest/gtest.h>

#include <filesystem>

#include "local_unit/platform_fixture.h"
#include "support/process.h"

namespace zori::local {
namespace {

// Holds one project with a row, a directory and a file in it, and records each deletion hook in
// hooked_, so a test can see all three effects of a deletion.
class PlatformChangeTest : public PlatformFixture {
 protected:
  void SetUp() override {
    // Opened without routes, so Migrate is not run; the projects table has to exist after Open
    // alone.
    ASSERT_NO_FATAL_FAILURE(OpenPlatform());
    platform_->OnProjectDeleted([this](const std::string& id) { hooked_.push_back(id); });
    ASSERT_NO_FATAL_FAILURE(AddProject("prj_1", "one"));
    std::filesystem::create_directories(platform_->ProjectDir("prj_1") + "/files");
    testing::WriteTextFile(platform_->ProjectDir("prj_1") + "/files/keep", "data");
  }

  Result<Reply> DeleteThen(bool fail) {
    return platform_->Transact([&](Database&) -> Result<Reply> {
      // The deletion itself succeeds first. With `fail` the error comes after it but inside the
      // transaction, so Transact has to undo a finished step.
      ZORI_TRY(platform_->DeleteProject("prj_1"));
      if (fail) return Refuse(500, "a later step failed");
      return Reply::Json(output::Value());
    });
  }

  int64_t Projects() {
    // A failed query gives -1, which cannot pass for an empty table.
    return platform_->db().SelectInt("SELECT count(*) FROM projects").value_or(-1);
  }

  std::vector<std::string> hooked_;
};

TEST_F(PlatformChangeTest, AFailedDeletionKeepsTheProjectsFiles) {
  EXPECT_FALSE(DeleteThen(/*fail=*/true));
  EXPECT_EQ(Projects(), 1);
  EXPECT_TRUE(testing::FileExists(platform_->ProjectDir("prj_1") + "/files/keep"));
  EXPECT_TRUE(hooked_.empty());

  EXPECT_TRUE(DeleteThen(/*fail=*/false));
  EXPECT_EQ(Projects(), 0);
  EXPECT_FALSE(std::filesystem::exists(platform_->ProjectDir("prj_1")));
  EXPECT_EQ(hooked_, std::vector<std::string>{"prj_1"});
}

}  // namespace
}  // namespace zori::local
