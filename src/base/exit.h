#pragma once

#include <string>
#include <string_view>

namespace zori {

// The one way out of a failed command: writes `message` and a newline to
// standard error and ends the process with status 1.
[[noreturn]] void Die(std::string_view message);

// Ends the process with `status` after flushing standard output. A write
// to standard output or standard error that failed along the way (other
// than to a closed pipe) turns a status of 0 into 1.
[[noreturn]] void Exit(int status);

// Writes all of `data` to a file descriptor, retrying short writes. The
// bytes go out as they are.
bool WriteAll(int fd, std::string_view data);

// Buffered standard output: results are collected and written in large
// blocks; Exit and Die flush it first. Text that reaches a terminal has its
// control characters shown escaped (see TerminalEscaper); a pipe or a file
// gets the bytes unchanged.
void Out(std::string_view text);
// Content that is the user's own data (a file's bytes), or text already
// escaped for the terminal: never escaped.
void OutRaw(std::string_view text);
// Whether standard output is a terminal, so that Out escapes what it gets.
bool OutIsTerminal();
void FlushOut();

// Standard error, unbuffered, with the same terminal rule as Out.
void Err(std::string_view text);

// Makes text from the platform or other users harmless on a terminal.
// C0 controls other than tab and newline, and DEL, become "\xHH"; the C1
// controls, U+0080 to U+009F encoded in UTF-8, become "\u0080".."\u009f";
// a byte from 0x80 to 0x9F that is not part of a UTF-8 sequence becomes
// "\xHH" too (an 8-bit terminal would take it as C1). Everything else,
// including other invalid UTF-8, passes unchanged. Text may arrive in
// pieces: an unfinished UTF-8 sequence at the end of a piece is held until
// the next one, or until Finish.
class TerminalEscaper {
 public:
  void Feed(std::string_view text, std::string& out);
  void Finish(std::string& out);

 private:
  std::string held_;
};

std::string EscapeForTerminal(std::string_view text);

}  // namespace zori
