/*
 * Runs child processes for tests and offers small file, terminal and CPU-time helpers. RunProcess
 * makes the pipes, has SpawnChild fork and exec, then feeds standard input and collects output in
 * one poll loop until the collected streams end or the deadline passes, and finally reaps the
 * child. Apart from TempDir, nothing here keeps state between calls.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zori::testing {

// A child that exits without reading its input closes the pipe under us:
// the write fails with EPIPE instead of killing the test with SIGPIPE.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t w = ::write(fd, data, size);
  int saved = errno;
  if (w < 0 && saved == EPIPE) {
    // The blocked SIGPIPE is pending for this thread; the zero wait removes it, as restoring the
    // mask would otherwise deliver it.
    timespec now{};
    ::sigtimedwait(&pipe_only, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // RunProcess tells EAGAIN from other errors, so errno must survive the calls above.
  errno = saved;
  return w;
}

pid_t SpawnChild(const std::vector<std::string>& args, const RunOptions& options, int in_fd,
                 int out_fd, int err_fd) {
  std::string program = options.program.empty() ? ZORI_BINARY : options.program;
  // All strings and pointer arrays are built before the fork, leaving the child only plain system
  // calls. Pointers are taken once each string vector is complete, as growth could move the
  // strings.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  // Copies made by dup2 lose close-on-exec, so descriptors 0 to 2 survive the exec while the pipe
  // originals do not. The new process group lets the caller kill the child with its descendants.
  // Status 126 means the directory change failed, 127 that the exec did.
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::setpgid(0, 0);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

RunResult RunProcess(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    result.err = "pipe failed";
    return result;
  }
  // The closes that follow matter: a read sees end of file only when every copy of the write end
  // is closed, the parent's included.
  pid_t pid = SpawnChild(args, options, in_pipe[0],
                         options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], err_pipe[1]);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Feed standard input from a separate writer so a big input can't block
  // the reading of output.
  std::string input = options.stdin_data;
  size_t in_off = 0;
  // Made non-blocking, because poll may report room for less than the remaining input, and a
  // blocking write would then stall the loop.
  int in_fd = in_pipe[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (input.empty() && options.close_stdin) {
    ::close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = options.stdout_fd < 0, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Kills the group to reach descendants, then the pid itself in case the child has not yet
      // called setpgid.
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = WriteWithoutSigpipe(in_fd, input.data() + in_off, input.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // With the reader gone, the rest of the input is written off as sent.
        if (w < 0 && errno != EAGAIN) in_off = input.size();
        if (in_off >= input.size() && options.close_stdin) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // Also reached on a hang-up without data, where read returns 0 and the stream is marked as
      // ended.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (fds[i].fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
        continue;
      }
      (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buf, static_cast<size_t>(got));
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!result.timed_out && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zori-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  char* made = ::mkdtemp(name.data());
  path_ = made ? made : "";
  // Resolve symbolic links so paths compare equal to what getcwd reports.
  if (!path_.empty()) path_ = std::filesystem::canonical(path_).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// The chmod comes last, so the mode is exact whatever the umask, and a read-only mode does not
// hinder the write.
void WriteTextFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat doesn't follow links, so a dangling symbolic link counts as existing.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type: a regular file's 0100644 becomes 0644. Links are followed, and -1
// means stat failed.
int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool OpenRawTerminal(int& master, int& slave) {
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  return true;
}

long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last ')'; utime
  // and stime are the 12th and 13th of them.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Searching from the last ')' copes with command names that contain spaces or ')'. Skipping two
  // characters lands on the state letter, which is therefore field 1.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::atol(field.c_str());
  }
  return ticks;
}

}  // namespace zori::testing
