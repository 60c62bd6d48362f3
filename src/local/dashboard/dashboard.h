#pragma once

// The dashboard: a read-only web view of everything the local platform
// holds, served at "/" and under "/_dashboard/" on an origin of its own,
// dashboard.localhost, where nothing of a user or a connector is served.
// It shows every project of every user, so it is behind a secret: a random
// token drawn at every start (a restart revokes it), printed, and
// exchanged once for a host-only, HttpOnly, SameSite=Strict cookie.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/platform.h"
#include "local/router.h"

namespace zori::local::dashboard {

class Dashboard {
 public:
  // Draws a new token.
  Dashboard();

  // The port it is reached on, from the bound URL. Set before the server
  // accepts connections.
  void SetListenUrl(const std::string& url);

  // The address to print: the dashboard's origin with the token.
  std::string Address() const;
  const std::string& token() const { return token_; }

  // Whether a request with this Host header is for the dashboard: only
  // its own host, never the API's, a tunnel's or a domain's.
  bool ServesHost(std::string_view host_header) const;

  // What a request gets before any page: a refusal (wrong method, wrong
  // kind of request, no or a wrong token), or the redirect that trades the
  // token for the cookie. nullopt when the page may be served.
  std::optional<Reply> Gate(const Call& call) const;

  // The proof that a dashboard page linked an image (see ImageMac).
  std::string ImageMac(std::string_view project_id, std::string_view path) const;
  bool ImageMacMatches(std::string_view project_id, std::string_view path,
                       std::string_view mac) const;

 private:
  bool TokenMatches(std::string_view candidate) const;
  bool CookieMatches(const Call& call) const;

  std::array<unsigned char, 32> key_{};
  std::string token_;  // key_ in hex
  std::string port_;   // ":PORT", or empty
};

// The headers every dashboard answer carries.
void AddSecurityHeaders(Reply& reply);

// An HTML page as an answer.
Reply HtmlReply(int status, std::string html);
// A short page that says what went wrong.
Reply ErrorPage(int status, std::string_view message);

// Adds the dashboard's routes ("/" and /_dashboard/...), each behind the
// gate, and marks the ones that read files or project databases to run on
// the worker threads.
void RegisterDashboard(Router& router, Platform& platform, const Dashboard& dashboard);

}  // namespace zori::local::dashboard
