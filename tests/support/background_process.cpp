/*
 * Runs a child process with its output piped back and gathers what it writes on a reader thread.
 * The constructor makes the pipes, spawns the child and starts ReadLoop, which appends to the two
 * buffers under mu_ and notifies cv_. The waiting methods sleep on cv_ until their text has
 * arrived or eof_ says that no more will come. Wait and the destructor reap the child first and
 * join the reader after.
 */
#include "support/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zori::testing {

// Matches do not overlap, since the search resumes after the whole match: "aa" occurs once in
// "aaa".
int CountOf(const std::string& haystack, const std::string& text) {
  // An empty text would be found at the same position for ever, because the step below would be
  // zero.
  if (text.empty()) return 0;
  int n = 0;
  for (size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args,
                                     const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // On failure pid_ stays -1 and no reader starts, so started() is false and Wait returns nullopt.
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC) || ::pipe2(in_pipe, O_CLOEXEC)) {
    return;
  }
  pid_ = SpawnChild(args, options, in_pipe[0], out_pipe[1], err_pipe[1]);
  ::close(in_pipe[0]);
  ::close(in_pipe[1]);  // the connector reads nothing
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends had to be closed first, or the reader would never see end of file.
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  reader_ = std::thread([this, out_fd, err_fd] { ReadLoop(out_fd, err_fd); });
}

BackgroundProcess::~BackgroundProcess() {
  // A negative pid addresses the process group, the second kill the child itself. Once reaped, the
  // number may belong to another process, so nothing is sent.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void BackgroundProcess::ReadLoop(int out_fd, int err_fd) {
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[2];
    int n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    int r = ::poll(fds, static_cast<nfds_t>(n), 1000);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      // A hangup also sets revents, so the read below returns 0 and that stream is marked closed.
      // After EINTR the fields are still 0 and both are skipped.
      if (!fds[i].revents) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (got <= 0) {
        (fds[i].fd == out_fd ? out_open : err_open) = false;
      } else {
        (fds[i].fd == out_fd ? out_ : err_).append(buf, static_cast<size_t>(got));
      }
      cv_.notify_all();
    }
  }
  ::close(out_fd);
  ::close(err_fd);
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::string BackgroundProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string BackgroundProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// The predicate runs with mu_ held, so it must use out_ and err_ directly: calling out() would
// lock the mutex twice. It is tested once more at the end because eof_ alone also ends the wait.
bool BackgroundProcess::WaitFor(const std::function<bool()>& ready,
                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ready() || eof_; }) && ready();
}

bool BackgroundProcess::WaitForOut(const std::string& text, std::chrono::milliseconds timeout,
                                   int times) {
  return WaitFor([&] { return CountOf(out_, text) >= times; }, timeout);
}

bool BackgroundProcess::WaitForErr(const std::string& text, std::chrono::milliseconds timeout,
                                   int times) {
  return WaitFor([&] { return CountOf(err_, text) >= times; }, timeout);
}

void BackgroundProcess::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls every 10 ms. The deadline is tested after waitpid, so even a zero timeout notices a child
// that has already ended.
std::optional<int> BackgroundProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!reaped_) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    // Children of its own (there are none) could keep the pipes open; the
    // reader ends at end of file either way.
    if (reader_.joinable()) reader_.join();
    // Death by a signal is kept as -1, which the check below turns into nullopt, also on later
    // calls.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (exit_status_ < 0) return std::nullopt;
  return exit_status_;
}

}  // namespace zori::testing
