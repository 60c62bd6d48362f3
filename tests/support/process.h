#pragma once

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
};

// Runs a program with `args` (without argv[0]) and collects its output.
RunResult RunProcess(const std::vector<std::string>& args, const RunOptions& options);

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
int FileMode(const std::string& path);

}  // namespace zori::testing
