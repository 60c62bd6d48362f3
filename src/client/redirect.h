#pragma once

// What a redirect does to the request that follows it. One policy for the
// API client and the tunnel's local forwarding, so the two cannot drift.

#include <string>

#include "base/error.h"
#include "client/http.h"

namespace zori::client {

inline constexpr int kMaxRedirects = 10;

bool IsRedirect(int status);

// Same scheme, host (case aside) and port, the scheme's default counted.
bool SameOrigin(const Url& a, const Url& b);

// The Referer for the hop to `next`: the last URL without its user info,
// or empty when that would carry an https address onto plain http.
std::string ReferrerFor(const Url& last, const Url& next);

// The request to send after a redirect with `status` from `from` to `to`.
struct RedirectedRequest {
  std::string method;
  bool include_body = false;
  Headers headers;
};

// Starts from the headers the first request carried. 301/302/303 turn
// anything but GET and HEAD into a GET and drop the body (and the headers
// describing it); 307/308 keep both. A hop that changes scheme, host or
// port carries no credentials: neither the request signature nor
// Authorization or cookies. A signed request is never sent from https to
// plain http: that redirect is an error, "refused redirect to "URL": ...".
// The Referer is left to the caller.
Expected<RedirectedRequest> FollowRedirect(int status, const std::string& method, bool include_body,
                                           const Url& from, const Url& to,
                                           Headers original_headers);

}  // namespace zori::client
