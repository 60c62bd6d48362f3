// What zori writes, seen from where it lands: a terminal sees platform text
// with its control characters shown rather than obeyed, a pipe sees the
// bytes as they came, and a write that fails fails the command.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace zori::testing {
namespace {

// Runs zori with standard output and standard error both on one
// pseudo-terminal and returns what the terminal received.
RunResult RunOnTerminal(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult run;
  int master = -1, slave = -1;
  if (!OpenRawTerminal(master, slave)) return run;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = SpawnChild(args, options, devnull, slave, slave);
  ::close(devnull);
  ::close(slave);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the last writer has gone
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);  // no-op when it has ended
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  ::close(master);
  return run;
}

class OutputTest : public E2eTest {
 protected:
  RunOptions Options() const { return {.env = env_, .cwd = cwd_}; }
};

// ESC ] 0 ; title BEL retitles a window, ESC [ 2 J clears it, U+009B is
// the one-character CSI, DEL and CR can hide what came before.
constexpr char kHostileJson[] = R"(\u001b]0;owned\u0007a\tb\u001b[2J\u009b31m\r\u007f)";
const std::string kHostileRaw =
    "\x1b]0;owned\x07"
    "a\tb\x1b[2J\xc2\x9b"
    "31m\r\x7f";
constexpr char kHostileShown[] = "\\x1b]0;owned\\x07a\tb\\x1b[2J\\u009b31m\\x0d\\x7f";

TEST_F(OutputTest, PlatformTextIsShownEscapedOnATerminalAndUnchangedThroughAPipe) {
  Login();
  platform_.On("GET", "/projects/proj1/kv/k",
               Reply::Json(200, std::string(R"({"value":")") + kHostileJson + "\"}"));
  platform_.On("GET", "/projects/proj1/kv/gone", Reply::Text(500, "down" + kHostileRaw));

  RunResult piped = Run({"kv", "get", "k"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, kHostileRaw + "\n");
  RunResult shown = RunOnTerminal({"kv", "get", "k"}, Options());
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(shown.out, std::string(kHostileShown) + "\n");

  // Error messages on standard error follow the same rule.
  RunResult piped_err = Run({"kv", "get", "gone"});
  EXPECT_EQ(piped_err.status, 1);
  EXPECT_EQ(piped_err.err, "HTTP 500: down" + kHostileRaw + "\n");
  RunResult shown_err = RunOnTerminal({"kv", "get", "gone"}, Options());
  EXPECT_EQ(shown_err.status, 1);
  EXPECT_EQ(shown_err.out, std::string("HTTP 500: down") + kHostileShown + "\n");
}

TEST_F(OutputTest, TableColumnsLineUpAsShownOnATerminal) {
  Login();
  platform_.On("GET", "/projects/proj1/kv",
               Reply::Json(200, R"({"entries":[{"key":"x\u001by","size_bytes":1},)"
                                R"({"key":"k","size_bytes":22}]})"));
  RunResult shown = RunOnTerminal({"kv", "list"}, Options());
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_EQ(shown.out,
            "KEY     SIZE_BYTES  EXPIRES_AT  UPDATED_AT\n"
            "------  ----------  ----------  ----------\n"
            "x\\x1by  1           <nil>       <nil>     \n"
            "k       22          <nil>       <nil>     \n");
  RunResult piped = Run({"kv", "list"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out,
            "KEY  SIZE_BYTES  EXPIRES_AT  UPDATED_AT\n"
            "---  ----------  ----------  ----------\n"
            "x\x1by  1           <nil>       <nil>     \n"
            "k    22          <nil>       <nil>     \n");
}

TEST_F(OutputTest, FileAndRepositoryContentIsExactEvenOnATerminal) {
  Login();
  const std::string body =
      std::string(R"({"content":")") + kHostileJson + R"(","is_binary":false})";
  platform_.On("GET", "/projects/proj1/files/notes.txt", Reply::Json(200, body));
  platform_.On("GET", "/projects/proj1/repo/files/notes.txt", Reply::Json(200, body));
  platform_.On("GET", "/projects/proj1/files/raw.bin", Reply{200, kHostileRaw, {}});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"file", "cat", "notes.txt"},
                                             {"repo", "cat", "notes.txt"},
                                             {"file", "get", "raw.bin"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = RunOnTerminal(args, Options());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, kHostileRaw);
  }
}

TEST_F(OutputTest, AFailedWriteToStandardOutputFailsTheCommand) {
  Login();
  platform_.On("GET", "/projects/proj1/kv/k", Reply::Json(200, R"({"value":"v"})"));
  platform_.On("GET", "/projects/proj1/files/f", Reply{200, "content", {}});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"kv", "get", "k"}, {"file", "get", "f"}}) {
    SCOPED_TRACE(args[0]);
    int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    RunOptions options = Options();
    options.stdout_fd = full;
    RunResult r = RunProcess(args, options);
    ::close(full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write /dev/stdout: no space left on device\n");
  }
}

}  // namespace
}  // namespace zori::testing
