// Proxy selection from the environment, with the conventions users of
// other command-line tools expect: upper-case variables win, NO_PROXY takes
// host names, domains, host:port pairs, addresses and CIDR ranges, and the
// loopback host is never proxied.

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "client/http.h"
#include "client/http_internal.h"

namespace zori::client {
namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A variable that is set but empty counts as unset, so an empty HTTPS_PROXY falls through to
// https_proxy.
std::string FirstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// "host:port" or "[v6]:port"; nullopt when the text is not of that shape.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  // "[::1]:8080" gives "::1" and "8080"; a bare "[::1]" gives nullopt because nothing follows the
  // bracket.
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  size_t colon = s.find(':');
  // A second colon means a bare IPv6 address such as "fe80::1", which must not be cut at its first
  // colon.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

struct Cidr {
  IpAddress network;
  int bits = 0;  // counted over the 16-byte form

  bool Contains(const IpAddress& ip) const {
    // Without this check "::/0" would also cover every IPv4 address, since those are held in the
    // 16-byte form too.
    if (ip.is_v4 != network.is_v4) return false;
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8;
      int mask = 0x80 >> (i % 8);
      if ((ip.bytes[byte] & mask) != (network.bytes[byte] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(s.substr(0, slash));
  std::string_view digits = s.substr(slash + 1);
  // At most three digits keeps the sum below at 999 or less, so it cannot overflow before the
  // range check.
  if (!ip || digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->is_v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, ip->is_v4 ? bits + 96 : bits};
}

// Whether NO_PROXY (or no_proxy) exempts `host` reached on `port`.
bool Exempt(const std::string& host, const std::string& port) {
  std::string no_proxy = FirstSet("NO_PROXY", "no_proxy");
  auto ip = ParseIp(host);
  std::string_view list = no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    // Entries are lower-cased and compared exactly, so `host` must arrive in lower case, as
    // ProxyFromEnvironment passes it.
    std::string entry = LowerAscii(Trim(list.substr(0, comma)));
    // The last entry needs its own case: npos + 1 wraps to 0, and the loop would start over on the
    // same list forever.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto cidr = ParseCidr(entry)) {
      if (ip && cidr->Contains(*ip)) return true;
      // An entry that reads as a CIDR range is settled here and never tried as a host name; the
      // port plays no part in it.
      continue;
    }
    std::string entry_host = entry;
    std::string entry_port;
    if (auto split = SplitHostPort(entry)) {
      // An entry like ":8080" names no host; going on would reduce the suffix match below to a
      // lone dot.
      if (split->first.empty()) continue;
      entry_host = split->first;
      entry_port = split->second;
    }
    bool port_ok = entry_port.empty() || entry_port == port;
    if (auto entry_ip = ParseIp(entry_host)) {
      if (ip && *ip == *entry_ip && port_ok) return true;
      continue;
    }
    // "example.com" covers the host and its subdomains; ".example.com" and
    // "*.example.com" only the subdomains.
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    bool match_host = entry_host[0] != '.';
    if (match_host) entry_host.insert(0, ".");
    bool match = host.ends_with(entry_host) ||
                 (match_host && std::string_view(host) == std::string_view(entry_host).substr(1));
    if (match && port_ok) return true;
  }
  return false;
}

}  // namespace

bool IpAddress::IsLoopback() const {
  if (std::memcmp(bytes.data(), kV4MappedPrefix, 12) == 0) return bytes[12] == 127;
  return std::all_of(bytes.begin(), bytes.end() - 1, [](uint8_t b) { return b == 0; }) &&
         bytes[15] == 1;
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  std::string s(text);
  IpAddress ip;
  uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    std::memcpy(ip.bytes.data(), kV4MappedPrefix, 12);
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    ip.is_v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    // IPv4 written in its mapped IPv6 form is marked as IPv4 as well, so both spellings pass the
    // family check in Cidr::Contains.
    ip.is_v4 = std::memcmp(ip.bytes.data(), kV4MappedPrefix, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

std::string CanonicalAddr(const Url& url) {
  std::string host = LowerAscii(url.host);
  // A colon in the host marks an IPv6 literal, and the brackets keep it apart from the port: "::1"
  // with port 443 gives "[::1]:443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + url.PortOrDefault();
}

// An empty optional means a direct connection, and an error means the variable is set but
// unusable. A scheme other than the four tested here leaves `value` empty and so goes direct.
Expected<std::optional<Url>> ProxyFromEnvironment(const Url& target) {
  std::string value;
  if (target.scheme == "https" || target.scheme == "wss") {
    value = FirstSet("HTTPS_PROXY", "https_proxy");
  } else if (target.scheme == "http" || target.scheme == "ws") {
    value = FirstSet("HTTP_PROXY", "http_proxy");
  }
  if (value.empty()) return std::nullopt;

  std::string host = LowerAscii(target.host);
  if (host == "localhost") return std::nullopt;
  if (auto ip = ParseIp(host); ip && ip->IsLoopback()) return std::nullopt;
  if (Exempt(host, target.PortOrDefault())) return std::nullopt;

  // "proxy:3128" parses as scheme "proxy"; a value that does not read as a
  // URL with a host is given another chance as plain http.
  auto proxy = ParseUrl(value);
  if (!proxy || proxy->scheme.empty() || proxy->host.empty()) {
    if (auto with_scheme = ParseUrl("http://" + value)) return *with_scheme;
  }
  // Reached when the retry failed or was not needed. The message comes from the first parse, so it
  // speaks of the value as the user typed it.
  if (!proxy)
    return Fail("invalid proxy address " + QuoteVisible(value) + ": " + proxy.error().message);
  return *proxy;
}

}  // namespace zori::client
