#pragma once

// Helpers shared by the URL, proxy, TLS and transport sources. Nothing here
// pulls in Asio or OpenSSL, so the URL code stays cheap to compile.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/http.h"

namespace zori::client {

// Double-quotes text the way our error messages show it:
// backslash escapes for quotes, backslashes and control characters, \xNN
// for bytes that are not UTF-8.
std::string Quote(std::string_view s);

// An IP address in network byte order; IPv4 addresses are kept in their
// IPv4-mapped IPv6 form so both families compare alike.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool is_v4 = false;

  bool IsLoopback() const;
  bool operator==(const IpAddress&) const = default;
};
std::optional<IpAddress> ParseIp(std::string_view text);

// "content-type" -> "Content-Type"; names holding characters outside a
// token are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
bool IsHeaderToken(std::string_view name);
// False when a header value holds a control character other than tab, which
// would end the header line early or cut it in two on the receiving side.
bool ValidHeaderValue(std::string_view v);

// The proxy for `target` from the environment; nullopt for a direct
// connection. A proxy setting that is not a URL is an error.
Expected<std::optional<Url>> ProxyFromEnvironment(const Url& target);

// host:port with the scheme's default port, IPv6 hosts in brackets: the
// form used by CONNECT and in dial errors.
std::string CanonicalAddr(const Url& url);

// The URL for error messages: a password in the user info shows as "***".
std::string RedactedString(const Url& url);

// Standard Base64 with padding, for Basic credentials.
std::string Base64(std::string_view data);

// Decodes %XX escapes; the text must already be known to be valid.
std::string Unescape(std::string_view s);

// The most an answer read whole into memory may hold. Streamed downloads
// (ReadTo) have no cap; ReadAll stops here with an error.
inline constexpr uint64_t kMaxBufferedBody = uint64_t{1} << 30;

// How much of a file uploaded over plain http is mapped at a time.
inline constexpr size_t kUploadWindow = size_t{8} << 20;

// ReadAll with its cap as a parameter: the body, or an error for a transport
// failure, a body over `limit` bytes, or one that memory cannot hold.
Expected<std::string> ReadAllUpTo(HttpResponse& response, uint64_t limit);

}  // namespace zori::client
