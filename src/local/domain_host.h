#pragma once

// Domain mappings are served on this machine at <subdomain>.localhost,
// beside the API: the server turns such a request into one under
// kDomainPath, which only it may do.

#include <optional>
#include <string>
#include <string_view>

namespace zori::local {

inline constexpr std::string_view kDomainPath = "/_domain";

// The subdomain a Host header names as "<subdomain>.localhost" with any
// port, in lower case: one label of letters, digits and '-', not starting
// or ending with '-'. nullopt for every other host; a tunnel's own origin
// ("<tunnel>--<project id>.localhost") never is one, since project ids hold
// a '_'.
std::optional<std::string> RouteDomainHost(std::string_view host);

// The host part of a subdomain's address.
inline std::string DomainHostName(std::string_view subdomain) {
  return std::string(subdomain) + ".localhost";
}

}  // namespace zori::local
