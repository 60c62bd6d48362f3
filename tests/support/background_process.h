#pragma once

// A program left running while a test talks to it: its output is collected
// as it comes, the test waits for lines with a bound on the time, and sends
// it signals. A process still running when its owner dies is killed.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace zori::testing {

class BackgroundProcess {
 public:
  // Starts `options.program` (default: the built zori) with `args`;
  // options.timeout is ignored, since each wait carries its own bound.
  BackgroundProcess(const std::vector<std::string>& args, const RunOptions& options);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard output (or error) holds `text` `times` times.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout, int times = 1);
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout, int times = 1);

  void Signal(int sig);
  // Waits for the process to end; the exit status, or nullopt when it did
  // not end in time or was killed by a signal. Output is complete after it.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout);
  void ReadLoop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
};

// How often `text` occurs in `haystack`.
int CountOf(const std::string& haystack, const std::string& text);

}  // namespace zori::testing
