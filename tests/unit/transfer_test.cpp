#include "commands/transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/process.h"

namespace zori::commands {
namespace {

using zori::testing::DirEntries;
using zori::testing::FileMode;
using zori::testing::ReadTextFile;
using zori::testing::TempDir;
using zori::testing::WriteTextFile;

TEST(Transfer, ProgressLineShowsBytesPercentageAndRate) {
  const struct {
    uint64_t done, total;
    double seconds;
    std::string line;
  } cases[] = {
      {512, 0, 0.0, "Up  512 B"},
      {1536, 4096, 0.0, "Up  1.5 KiB / 4.0 KiB   37%"},
      {64 << 20, 64 << 20, 2.0, "Up  64.0 MiB / 64.0 MiB  100%  32.0 MiB/s"},
      {3ull << 30, 0, 1.0, "Up  3.0 GiB  3.0 GiB/s"},
      // A size the server understated must not show more than 100%.
      {5000, 4000, 0.05, "Up  4.9 KiB / 3.9 KiB  100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ProgressDisplay::Line("Up", c.done, c.total, c.seconds), c.line);
  }
}

TEST(Transfer, ProgressRedrawsAtMostTenTimesASecondAndClearsItsLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto now = std::chrono::steady_clock::time_point{};
  {
    ProgressDisplay display(fds[1], "Up", [&] { return now; });
    display.Update(100, 1000);  // first report: drawn
    now += std::chrono::milliseconds(10);
    display.Update(200, 1000);  // too soon: skipped
    now += std::chrono::milliseconds(200);
    display.Update(300, 1000);   // drawn
    display.Update(1000, 1000);  // the end is always drawn
    display.Finish();
    display.Update(1000, 1000);  // nothing after Finish
  }                              // and the destructor does not clear twice
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got,
            "\rUp  100 B / 1000 B   10%"
            "\rUp  300 B / 1000 B   30%  1.4 KiB/s"
            "\rUp  1000 B / 1000 B  100%  4.7 KiB/s"
            "\r" +
                std::string(36, ' ') + "\r");
}

TEST(Transfer, ProgressIsOffWhenStandardErrorIsNoTerminal) {
  // The test runner's standard error is a pipe or file under CI.
  if (::isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal";
  EXPECT_EQ(StderrProgress("x"), nullptr);
  EXPECT_FALSE(ProgressCallback(nullptr));
}

TEST(Transfer, DownloadReplacesTheFileOnlyOnCommit) {
  TempDir dir;
  std::string target = dir / "out.bin";
  WriteTextFile(target, "old content", 0600);
  {
    auto file = DownloadFile::Open(target);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_FALSE(file->direct());
    ASSERT_TRUE(file->Write("new "));
    EXPECT_EQ(ReadTextFile(target), "old content");
    EXPECT_EQ(DirEntries(dir.path()).size(), 2u);  // the target and the temporary file
    // Dropped without Commit: a failed transfer.
  }
  EXPECT_EQ(ReadTextFile(target), "old content");
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"out.bin"});

  auto file = DownloadFile::Open(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("new "));
  ASSERT_TRUE(file->Write("content"));
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(ReadTextFile(target), "new content");
  EXPECT_EQ(FileMode(target), 0600);  // the old file's mode is kept
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(Transfer, NewDownloadFileIsCreatedReadableByAllLessTheUmask) {
  TempDir dir;
  mode_t old = ::umask(027);
  auto file = DownloadFile::Open(dir / "new.txt");
  ::umask(old);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Commit());
  EXPECT_EQ(FileMode(dir / "new.txt"), 0640);
}

TEST(Transfer, DownloadThroughASymbolicLinkReplacesTheLinkedFile) {
  TempDir dir;
  WriteTextFile(dir / "real.txt", "old");
  ASSERT_EQ(::symlink("real.txt", (dir / "link.txt").c_str()), 0);
  auto file = DownloadFile::Open(dir / "link.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("new"));
  ASSERT_TRUE(file->Commit());
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadTextFile(dir / "real.txt"), "new");
}

TEST(Transfer, DevicesAreWrittenDirectlyAndBadTargetsNameTheProblem) {
  auto devnull = DownloadFile::Open("/dev/null");
  ASSERT_TRUE(devnull) << devnull.error().message;
  EXPECT_TRUE(devnull->direct());
  EXPECT_TRUE(devnull->Write("x"));
  EXPECT_TRUE(devnull->Commit());

  TempDir dir;
  auto missing = DownloadFile::Open(dir / "no/such/dir/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + dir / "no/such/dir/x" + ": no such file or directory");
  auto directory = DownloadFile::Open(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "open " + dir.path() + ": is a directory");
}

TEST(Transfer, CommitLinesCutTheDateAndTolerateMissingKeys) {
  EXPECT_EQ(FormatCommits(R"([{"sha":"abc123","date":"2024-05-01T10:00:00Z","author":"alice",)"
                          R"("message":"first line"},{"sha":7,"date":"short"},{}])"),
            "  abc123  2024-05-01  alice  first line\n"
            "    short    \n"
            "        \n");
  EXPECT_EQ(FormatCommits("[]"), "");
  EXPECT_EQ(FormatCommits("not json"), "");
  EXPECT_EQ(FormatCommits("[1]"), "");
}

}  // namespace
}  // namespace zori::commands
