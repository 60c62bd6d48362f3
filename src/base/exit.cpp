#include "base/exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zori {
namespace {

std::string& OutBuffer() {
  static std::string buffer;
  return buffer;
}

constexpr size_t kFlushThreshold = 1 << 16;

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Out(std::string_view text) {
  std::string& buffer = OutBuffer();
  if (buffer.size() + text.size() > kFlushThreshold) {
    FlushOut();
    if (text.size() > kFlushThreshold) {
      WriteAll(STDOUT_FILENO, text);
      return;
    }
  }
  buffer.append(text);
}

void FlushOut() {
  std::string& buffer = OutBuffer();
  if (!buffer.empty()) {
    WriteAll(STDOUT_FILENO, buffer);
    buffer.clear();
  }
}

void Exit(int status) {
  FlushOut();
  std::_Exit(status);
}

void Die(std::string_view message) {
  FlushOut();
  std::string line(message);
  line.push_back('\n');
  WriteAll(STDERR_FILENO, line);
  std::_Exit(1);
}

}  // namespace zori
