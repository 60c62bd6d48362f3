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

// An IP address in network byte order; IPv4 addresses are kept in their
// IPv4-mapped IPv6 form so both families compare alike.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool is_v4 = false;

  bool IsLoopback() const;
  bool operator==(const IpAddress&) const = default;
};
std::optional<IpAddress> ParseIp(std::string_view text);

// Decodes %XX escapes; the text must already be known to be valid.
std::string Unescape(std::string_view s);

// How much of a file uploaded over plain http is mapped at a time.
inline constexpr size_t kUploadWindow = size_t{8} << 20;

// ReadAll with its cap as a parameter: the body, or an error for a transport
// failure, a body over `limit` bytes, or one that memory cannot hold.
Expected<std::string> ReadAllUpTo(HttpResponse& response, uint64_t limit);

}  // namespace zori::client
