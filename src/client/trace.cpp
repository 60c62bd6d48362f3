/*
 * Writes one-line traces of requests to standard error: a ">" line when a request begins and a "<"
 * line when it ends or fails. The writing functions do not test the debug switch themselves, so
 * callers ask Enabled first. URLs pass through redaction before they are printed. A Span keeps the
 * status, byte count and start time of a request and reports them once.
 */
#include "client/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "client/credentials.h"
#include "client/http_internal.h"

namespace zori::client::trace {
namespace {

// One write per line, so lines from the trace and other output on
// standard error never cut into each other.
void WriteLine(std::string line) {
  line = "zori: " + line + "\n";
  std::string_view rest = line;
  // A write may take only part of the line, so the loop carries on with the rest and retries after
  // a signal. Any other failure drops the line without a word, as tracing must not disturb the
  // request.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

long long Millis(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string ProfileName() {
  // A profile that does not resolve becomes a label in the trace instead of an error.
  auto choice = ResolveProfile();
  if (!choice) return "(invalid)";
  return choice->name.empty() ? "(default)" : choice->name;
}

// The query with each "signature" value replaced; everything else as typed.
std::string RedactQuery(std::string_view query) {
  std::string out;
  // The `<=` lets an empty last pair through, so "a=1&" keeps its trailing "&".
  // "a=1&signature=abc" comes out as "a=1&signature=REDACTED".
  for (size_t pos = 0; pos <= query.size();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    if (pos > 0) out += '&';
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "signature") {
      out += "signature=REDACTED";
    } else {
      out += pair;
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace

bool Enabled() {
  // The variable is read at the first call and the answer kept for the life of the process; only
  // the exact value "1" turns tracing on.
  static const bool enabled = [] {
    const char* value = std::getenv("ZORI_DEBUG");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return enabled;
}

std::string UrlText(const Url& url) {
  if (url.raw_query.empty()) return RedactedString(url);
  Url copy = url;
  copy.raw_query = RedactQuery(url.raw_query);
  return RedactedString(copy);
}

void Begin(std::string_view method, const Url& url, Signing signing) {
  WriteLine("> " + std::string(method) + " " + UrlText(url) + " profile=" + ProfileName() +
            (signing == Signing::kSigned ? " signed" : " unsigned"));
}

void End(int status, uint64_t bytes, Clock::time_point start, std::string_view error) {
  std::string line = "< " + std::to_string(status) + " " + std::to_string(bytes) + " bytes " +
                     std::to_string(Millis(start)) + " ms";
  if (!error.empty()) line += " error: " + std::string(error);
  WriteLine(std::move(line));
}

void Failed(Clock::time_point start, std::string_view cause) {
  WriteLine("< error " + std::to_string(Millis(start)) + " ms: " + std::string(cause));
}

void Span::Finish(std::string_view error) {
  // The first call wins; later ones, even with an error to report, write nothing.
  if (finished_) return;
  finished_ = true;
  End(status_, bytes_, start_, error);
}

}  // namespace zori::client::trace
