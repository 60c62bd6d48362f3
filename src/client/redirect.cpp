#include "client/redirect.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/quote.h"
#include "base/strings.h"
#include "client/http_internal.h"

namespace zori::client {
namespace {

// Headers that prove who is asking; they belong to the origin they were
// made for.
constexpr std::array<std::string_view, 7> kCredentialHeaders = {
    "X-Username",       "X-Timestamp", "X-Signature", "Authorization",
    "Www-Authenticate", "Cookie",      "Cookie2"};

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualFoldAscii(h.first, name); });
}

}  // namespace

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool SameOrigin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && EqualFoldAscii(a.host, b.host) &&
         a.PortOrDefault() == b.PortOrDefault();
}

std::string ReferrerFor(const Url& last, const Url& next) {
  // Never leak an https address to a plain-http hop.
  if (last.scheme == "https" && next.scheme == "http") return "";
  Url copy = last;
  copy.user_info.clear();
  return copy.String();
}

Expected<RedirectedRequest> FollowRedirect(int status, const std::string& method, bool include_body,
                                           const Url& from, const Url& to,
                                           Headers original_headers) {
  // A replayed signature is as good as the key to whoever reads it, so
  // it never travels in the clear.
  if (from.scheme == "https" && to.scheme == "http" && HasHeader(original_headers, "X-Signature")) {
    return Fail("refused redirect to " + QuoteVisible(RedactedString(to)) +
                ": a signed request is not sent from https to plain http");
  }
  RedirectedRequest next{method, include_body, std::move(original_headers)};
  if (status == 301 || status == 302 || status == 303) {
    // Only 307 and 308 promise that the method and body may be repeated.
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.include_body = false;
  }
  if (!next.include_body) {
    std::erase_if(next.headers, [](const auto& h) {
      return EqualFoldAscii(h.first, "Content-Type") || EqualFoldAscii(h.first, "Content-Length");
    });
  }
  if (!SameOrigin(from, to)) {
    std::erase_if(next.headers, [](const auto& h) {
      return std::any_of(kCredentialHeaders.begin(), kCredentialHeaders.end(),
                         [&](std::string_view name) { return EqualFoldAscii(h.first, name); });
    });
  }
  return next;
}

}  // namespace zori::client
