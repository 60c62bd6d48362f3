/*
 * Carries the program's output to the standard streams and ends the process. Out and OutRaw gather
 * bytes in one buffer, written out before it would pass 64 KiB, while Err writes at once. On a
 * terminal Out feeds a shared TerminalEscaper, which may hold back the start of a UTF-8 sequence
 * between calls. Exit and Die therefore drain the escaper first, then flush the buffer, and only
 * then write their own message; End leaves through _Exit, which flushes nothing.
 */
#include "base/exit.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hex.h"
#include "base/os.h"
#include "base/utf8.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZORI_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORI_LEAK_CHECK 1
#endif
#endif
#ifdef ZORI_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace zori {
namespace {

constexpr size_t kFlushThreshold = 1 << 16;

// One standard stream: whether it is a terminal (asked once), and the first
// write that failed on it.
struct Stream {
  explicit Stream(int fd) : fd(fd) {}
  bool Terminal() {
    if (tty < 0) tty = ::isatty(fd) == 1 ? 1 : 0;
    return tty == 1;
  }
  void Write(std::string_view data) {
    if (error != 0) return;  // what follows a lost write would mislead
    // Zero means "no failure yet" in error, so a failed write must store something else even if
    // errno is 0.
    if (!WriteAll(fd, data)) error = errno != 0 ? errno : EIO;
  }
  int fd;
  int tty = -1;
  int error = 0;
};

Stream& StdoutStream() {
  static Stream stream(STDOUT_FILENO);
  return stream;
}
Stream& StderrStream() {
  static Stream stream(STDERR_FILENO);
  return stream;
}
std::string& OutBuffer() {
  static std::string buffer;
  return buffer;
}
TerminalEscaper& OutEscaper() {
  static TerminalEscaper escaper;
  return escaper;
}

void AppendOut(std::string_view text) {
  std::string& buffer = OutBuffer();
  // Flushing first keeps the order of the output: with 60000 bytes waiting, 6000 more would make
  // 66000, over 65536, so the old bytes go out and the new ones start a fresh buffer. A text over
  // the limit by itself skips the buffer.
  if (buffer.size() + text.size() > kFlushThreshold) {
    FlushOut();
    if (text.size() > kFlushThreshold) {
      StdoutStream().Write(text);
      return;
    }
  }
  buffer.append(text);
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void AppendHex(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  AppendHexByte(out, static_cast<unsigned char>(value), HexCase::kLower);
}

// Escapes `text`, a sequence cut short at its end included (the caller
// holds back what may still be completed).
void EscapeInto(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
        AppendHex(out, "\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A length of 0 is taken as a byte that starts no sequence; have then stays 1 and the byte is
    // handled alone below.
    auto len = static_cast<size_t>(Utf8SequenceLength(c));
    size_t have = 1;
    while (len != 0 && have < len && i + have < text.size() &&
           Continuation(static_cast<unsigned char>(text[i + have]))) {
      ++have;
    }
    if (len != 0 && have == len) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xC2 && next < 0xA0) {
        AppendHex(out, "\\u00", next);
      } else {
        out.append(text.substr(i, len));
      }
      i += len;
      continue;
    }
    // Only one byte of a broken sequence is consumed, so what follows is examined afresh: in E2 1B
    // the E2 passes and the 1B is still escaped.
    if (c <= 0x9F) {
      AppendHex(out, "\\x", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
}

[[noreturn]] void End(int status) {
#ifdef ZORI_LEAK_CHECK
  // _Exit skips the sanitizer's own check at exit; run it here so that
  // every run of the program is checked for leaks.
  __lsan_do_leak_check();
#endif
  // No static destructors or atexit handlers run, so whatever is still buffered at this point is
  // lost.
  std::_Exit(status);
}

}  // namespace

void TerminalEscaper::Feed(std::string_view text, std::string& out) {
  // Declared outside the if because text may point into it until the end of the function.
  std::string joined;
  if (!held_.empty()) {
    joined = held_ + std::string(text);
    text = joined;
  }
  // The piece E2 82 is held whole; when AC arrives, the joined E2 82 AC is complete and goes out
  // as one character.
  size_t keep = Utf8UnfinishedTail(text);
  EscapeInto(text.substr(0, text.size() - keep), out);
  held_.assign(text.substr(text.size() - keep));
}

void TerminalEscaper::Finish(std::string& out) {
  if (held_.empty()) return;
  EscapeInto(held_, out);
  held_.clear();
}

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  // A fresh escaper takes the text as complete in itself and leaves alone what standard output is
  // holding.
  TerminalEscaper escaper;
  escaper.Feed(text, out);
  escaper.Finish(out);
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return sets no errno and would otherwise loop forever, so an error is supplied for
    // the caller to report.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Out(std::string_view text) {
  if (!StdoutStream().Terminal()) {
    AppendOut(text);
    return;
  }
  std::string escaped;
  OutEscaper().Feed(text, escaped);
  AppendOut(escaped);
}

bool OutIsTerminal() { return StdoutStream().Terminal(); }

void OutRaw(std::string_view text) {
  // Held bytes came before this text, so they go out first; left in the escaper, they would appear
  // after it or be joined to a later piece.
  if (StdoutStream().Terminal()) {
    std::string held;
    OutEscaper().Finish(held);
    AppendOut(held);
  }
  AppendOut(text);
}

void FlushOut() {
  std::string& buffer = OutBuffer();
  if (!buffer.empty()) {
    StdoutStream().Write(buffer);
    buffer.clear();
  }
}

void Err(std::string_view text) {
  Stream& err = StderrStream();
  err.Write(err.Terminal() ? EscapeForTerminal(text) : std::string(text));
}

void Exit(int status) {
  if (StdoutStream().Terminal()) {
    std::string held;
    OutEscaper().Finish(held);
    AppendOut(held);
  }
  FlushOut();
  // A closed pipe ends output quietly: the reader has gone and wants no more.
  int out_error = StdoutStream().error;
  // Any other lost output forces status 1, even over a different non-zero status.
  if (out_error != 0 && out_error != EPIPE) {
    Err(OsError("write", "/dev/stdout", out_error).message + "\n");
    status = 1;
  }
  // Read after the Err call above, so that a failure of that very message counts too.
  int err_error = StderrStream().error;
  if (err_error != 0 && err_error != EPIPE) status = 1;
  End(status);
}

void Die(std::string_view message) {
  if (StdoutStream().Terminal()) {
    std::string held;
    OutEscaper().Finish(held);
    AppendOut(held);
  }
  // Results gathered so far are written before the message, so they precede it where both streams
  // share a terminal.
  FlushOut();
  std::string line(message);
  line.push_back('\n');
  Err(line);
  End(1);
}

}  // namespace zori
