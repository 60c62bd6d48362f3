#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zori::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal / time-out
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct RunOptions {
  std::string program;                     // default: the built zori
  std::map<std::string, std::string> env;  // the whole environment
  std::string cwd;                         // default: inherit
  std::string stdin_data;
  bool close_stdin = true;
  std::chrono::milliseconds timeout{20000};
  // When set, standard output goes to this descriptor (a file, a device)
  // instead of being collected, and RunResult::out stays empty.
  int stdout_fd = -1;
};

// Runs a program with `args` (without argv[0]) and collects its output.
RunResult RunProcess(const std::vector<std::string>& args, const RunOptions& options);

// Starts the program of `options` (the built zori unless set) with `args`,
// exactly the environment of `options`, its working directory, its own
// process group, and the three descriptors as standard input, output and
// error. Returns the child's pid (-1 when fork fails); the caller closes its
// copies of the child's ends.
// The CPU time a process has used, user and system, in clock ticks; 0
// when it cannot be read.
long CpuTicks(pid_t pid);

pid_t SpawnChild(const std::vector<std::string>& args, const RunOptions& options, int in_fd,
                 int out_fd, int err_fd);

// A temporary directory removed with its contents when the owner dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteTextFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadTextFile(const std::string& path);
bool FileExists(const std::string& path);
// The names in `dir`, sorted.
std::vector<std::string> DirEntries(const std::string& dir);

// A pseudo-terminal that passes bytes as written (no "\n" to "\r\n"):
// what a program writes to `slave` is read unchanged from `master`.
bool OpenRawTerminal(int& master, int& slave);
int FileMode(const std::string& path);

}  // namespace zori::testing
