#include "local/server_log.h"

#include <unistd.h>
#include "base/hex.h"
#include "base/iso_time.h"
#include "base/strings.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace zori::local {
namespace {

std::atomic<int> g_log_fd{2};

// Names whose values are never logged, matched anywhere in the name.
bool SecretName(std::string_view raw_name) {
  static constexpr std::array<std::string_view, 10> kSecretParts = {
      "sig", "token", "secret", "pass", "key", "auth", "code", "cred", "session", "cookie"};
  // The name as sent may be escaped: "%73ignature" is still a signature.
  std::string name;
  for (size_t i = 0; i < raw_name.size(); ++i) {
    int high = raw_name[i] == '%' && i + 2 < raw_name.size() ? HexDigitValue(raw_name[i + 1]) : -1;
    int low = high >= 0 ? HexDigitValue(raw_name[i + 2]) : -1;
    if (low >= 0) {
      name += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      name += raw_name[i];
    }
  }
  name = LowerAscii(name);
  for (std::string_view part : kSecretParts) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

// Bytes a terminal or a log reader could take for something else are
// shown as %XX, so a request cannot forge a line of its own.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      out += '%';
      AppendHexByte(out, u, HexCase::kUpper);
    } else {
      out += c;
    }
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void WriteLine(std::string line) {
  int fd = g_log_fd.load();
  if (fd < 0) return;
  line += '\n';
  // One write per line; a short or failed write is given up, not retried
  // in a loop that could hold up the server.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

void SetLogDescriptor(int fd) { g_log_fd.store(fd); }

std::string RedactQuery(std::string_view raw_query) {
  std::string out;
  size_t at = 0;
  while (at <= raw_query.size()) {
    size_t end = raw_query.find('&', at);
    if (end == std::string_view::npos) end = raw_query.size();
    std::string_view piece = raw_query.substr(at, end - at);
    if (at > 0) out += '&';
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    if (eq != std::string_view::npos && SecretName(name)) {
      out += std::string(name) + "=REDACTED";
    } else {
      out += piece;
    }
    at = end + 1;
  }
  return out;
}

std::string RequestLogLine(int64_t unix_ms, std::string_view user, std::string_view method,
                           std::string_view raw_path, std::string_view raw_query, int status,
                           int64_t duration_ms) {
  std::string line = FormatIsoTimeMs(unix_ms) + " ";
  AppendEscaped(line, user.empty() ? "-" : user);
  line += ' ';
  AppendEscaped(line, method);
  line += ' ';
  AppendEscaped(line, raw_path);
  if (!raw_query.empty()) {
    line += '?';
    AppendEscaped(line, RedactQuery(raw_query));
  }
  line += " " + std::to_string(status) + " " + std::to_string(duration_ms) + "ms";
  return line;
}

void LogRequest(std::string_view user, std::string_view method, std::string_view raw_path,
                std::string_view raw_query, int status, int64_t duration_ms) {
  WriteLine(RequestLogLine(NowMs(), user, method, raw_path, raw_query, status, duration_ms));
}

void LogEvent(std::string_view user, std::string_view event) {
  std::string line = FormatIsoTimeMs(NowMs()) + " ";
  AppendEscaped(line, user.empty() ? "-" : user);
  line += ' ';
  // Events are our own words with names in them: blanks stay.
  for (char c : event) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      AppendEscaped(line, std::string_view(&c, 1));
    } else {
      line += c;
    }
  }
  WriteLine(std::move(line));
}

}  // namespace zori::local
