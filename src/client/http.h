#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zori::client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A parsed absolute URL. `path` is decoded; `raw_path` keeps the escaped
// form as typed when that form is valid, so EscapedPath() can send it back
// unchanged. `raw_query` is the text after '?', kept as typed.
struct Url {
  std::string scheme;  // lower case: "http", "https", "ws", "wss"
  std::string user_info;
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // empty when the URL names none
  std::string path;
  std::string raw_path;
  std::string raw_query;
  bool force_query = false;
  // Text after "scheme:" when no "//" follows, e.g. "localhost:9555/x"
  // read as scheme "localhost"; such a URL cannot be sent.
  std::string opaque;

  // Port as given, or the scheme's default (80 / 443).
  std::string PortOrDefault() const;
  // host[:port] as it appears in the Host header.
  std::string HostPort() const;
  std::string EscapedPath() const;
  // Path plus "?query" when there is one: the request target.
  std::string RequestUri() const;
  std::string String() const;
};

// Parses an absolute or relative URL reference. Errors read like
// `parse "TEXT": invalid URL escape "%zz"`.
Expected<Url> ParseUrl(std::string_view text);
// Resolves `ref` (e.g. a Location header) against `base`.
Expected<Url> ResolveReference(const Url& base, std::string_view ref);

// The proxy for `target` from the environment; nullopt for a direct
// connection. A proxy setting that is not a URL is an error.
Expected<std::optional<Url>> ProxyFromEnvironment(const Url& target);

// host:port with the scheme's default port, IPv6 hosts in brackets: the
// form used by CONNECT and in dial errors.
std::string CanonicalAddr(const Url& url);

// The URL for error messages: a password in the user info shows as "***".
std::string RedactedString(const Url& url);

// The most an answer read whole into memory may hold. Streamed downloads
// (ReadTo) have no cap; ReadAll stops here with an error.
inline constexpr uint64_t kMaxBufferedBody = uint64_t{1} << 30;

// Query handling with form encoding: letters, digits and -_.~ stay, blank
// becomes '+', every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Parses "a=1&b=2" into ordered pairs; malformed pairs are dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Sets each of `params` (replacing every earlier value of that key) in the
// URL's existing query and writes it anew, sorted by key (stable for
// repeated keys), "k=v" pairs joined by '&'.
void MergeQuery(Url& url, const std::vector<std::pair<std::string, std::string>>& params);

// Where a request body comes from. Files are streamed from disk with a
// known length, so uploads never hold the file in memory.
struct BodySource {
  enum class Kind { kNone, kBytes, kFile };
  Kind kind = Kind::kNone;
  std::string bytes;
  std::string file_path;
  uint64_t file_size = 0;

  static BodySource None() { return {}; }
  static BodySource Bytes(std::string b) { return {Kind::kBytes, std::move(b), {}, 0}; }
  static BodySource File(std::string path, uint64_t size) {
    return {Kind::kFile, {}, std::move(path), size};
  }
  uint64_t size() const { return kind == Kind::kFile ? file_size : bytes.size(); }
};

// Called as bytes move: (done, total); total is 0 when unknown.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

struct HttpRequest {
  std::string method;  // upper case
  Url url;
  Headers headers;  // set by the caller; Host/Content-Length are added
  BodySource body;
  std::chrono::milliseconds timeout{30000};
  ProgressFn upload_progress;
};

class Connection;

// A file the body may be moved into without passing through this process
// (plain http bodies of known length): a descriptor open for writing at
// its current offset, and how a failed write there reads to the user.
struct DirectTarget {
  int fd = -1;
  std::function<Error(int err)> write_error;
};

// A response whose status and headers have arrived; the body is read on
// demand through ReadAll or ReadTo, still under the request's deadline.
class HttpResponse {
 public:
  HttpResponse();
  ~HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;

  int status = 0;
  std::string reason;
  Headers headers;
  std::optional<uint64_t> content_length;

  // First value of a header, case-insensitive; empty when missing.
  std::string Header(std::string_view name) const;

  // Reads the rest of the body. A transport failure half-way is an error
  // (for example "unexpected EOF"); the body is closed afterwards either way.
  Expected<std::string> ReadAll();
  // Hands the body to `sink` piece by piece as it arrives; a sink error
  // stops reading and is returned as is.
  // With `direct`, bytes may also go straight to its file: the sink then
  // sees only part of the body, in order with what lands in the file.
  Expected<void> ReadTo(const std::function<Expected<void>(std::string_view)>& sink,
                        const ProgressFn& progress = nullptr, const DirectTarget* direct = nullptr);

 private:
  friend class HttpClientAccess;
  std::unique_ptr<Connection> conn_;
};

// Sends a request the way the platform client always does: proxies from
// the environment, TLS verified against the system's trust roots, at most
// 10 redirects, one overall deadline covering connect, redirects, headers
// and body. Transport errors read `Get "URL": cause`.
Expected<HttpResponse> Send(HttpRequest request);

// Method as used in error texts: first letter upper case, rest lower.
std::string ErrorOp(std::string_view method);

}  // namespace zori::client
