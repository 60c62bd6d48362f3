#pragma once

#include <string_view>

namespace zori {

// The one way out of a failed command: writes `message` and a newline to
// standard error and ends the process with status 1.
[[noreturn]] void Die(std::string_view message);

// Ends the process with `status` after flushing standard output.
[[noreturn]] void Exit(int status);

// Writes all of `data` to a file descriptor, retrying short writes.
bool WriteAll(int fd, std::string_view data);

// Buffered standard output: results are collected and written in large
// blocks; Exit and Die flush it first.
void Out(std::string_view text);
void FlushOut();

}  // namespace zori
