#pragma once

// The server's log: one line per request and per tunnel connector event,
// on standard error or appended to a file (--log-file). A line is written
// with one write, so lines from several threads never mix, and a write that
// fails is dropped: the log never stops the server.
//
//   2026-12-16T01:56:59.123Z alice GET /projects/p1/kv?prefix=a 200 3ms
//   2026-12-16T01:57:02.000Z bob tunnel-attach prj_1/web from 127.0.0.1

#include <cstdint>
#include <string>
#include <string_view>

namespace zori::local {

// Where log lines go: a descriptor the caller keeps open, or -1 for
// nowhere. Standard error (2) until set.
void SetLogDescriptor(int fd);

// The query as it may be logged: the value of every parameter whose name
// looks like it carries a secret (signature, token, key, password, code...)
// is replaced by REDACTED.
std::string RedactQuery(std::string_view raw_query);

// The request line of the log, without its newline. `user` empty is "-".
std::string RequestLogLine(int64_t unix_ms, std::string_view user, std::string_view method,
                           std::string_view raw_path, std::string_view raw_query, int status,
                           int64_t duration_ms);

void LogRequest(std::string_view user, std::string_view method, std::string_view raw_path,
                std::string_view raw_query, int status, int64_t duration_ms);
// An event: "tunnel-attach prj_1/web from 127.0.0.1", by `user`.
void LogEvent(std::string_view user, std::string_view event);

}  // namespace zori::local
