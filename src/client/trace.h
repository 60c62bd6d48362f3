#pragma once

// The request trace: with ZORI_DEBUG=1 in the environment, each request
// writes one line to standard error before it is sent and one when it
// ends. Without the variable nothing here writes anything.
//
//   zori: > GET http://host/path?x=1 profile=work signed
//   zori: < 200 1234 bytes 35 ms
//   zori: < 200 512 bytes 35 ms error: unexpected EOF
//   zori: < error 35 ms: dial tcp 127.0.0.1:9: connect: connection refused
//
// The URL hides a password in its user info and the value of a "signature"
// query parameter; header values are never shown.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/http.h"

namespace zori::client::trace {

using Clock = std::chrono::steady_clock;

enum class Signing { kUnsigned, kSigned };

// True when ZORI_DEBUG is "1"; read once.
bool Enabled();

// The URL as the trace shows it.
std::string UrlText(const Url& url);

// "> METHOD URL profile=NAME signed|unsigned"; the profile is the active
// one, "(default)" for the default credentials file.
void Begin(std::string_view method, const Url& url, Signing signing);
// "< STATUS BYTES bytes MS ms", with " error: CAUSE" when the body broke off.
void End(int status, uint64_t bytes, Clock::time_point start, std::string_view error = {});
// "< error MS ms: CAUSE" when no answer arrived at all.
void Failed(Clock::time_point start, std::string_view cause);

// The trace of one answer's body: counts the bytes read and writes the end
// line once, when reading stops or the answer is dropped unread.
class Span {
 public:
  Span(int status, Clock::time_point start) : status_(status), start_(start) {}
  ~Span() { Finish(); }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void Count(uint64_t n) { bytes_ += n; }
  void Finish(std::string_view error = {});

 private:
  int status_;
  Clock::time_point start_;
  uint64_t bytes_ = 0;
  bool finished_ = false;
};

}  // namespace zori::client::trace
