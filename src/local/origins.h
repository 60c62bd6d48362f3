#pragma once

// Each trust domain that zori-local serves has an origin of its own, so
// that nothing a user or a connector controls can script, read or install
// a service worker over another:
//
//   API        the listen address, localhost, 127.0.0.1, [::1] and the
//              --allow-host names: the API's JSON, nothing else
//   dashboard  dashboard.localhost: "/" and /_dashboard/...
//   tunnel     <tunnel>--<project id>.localhost: that tunnel's answers
//   files      <project id>--files.localhost: the project's public files
//   domain     <subdomain>.localhost: that domain mapping
//
// Project ids hold a '_' and no "--", and subdomains are one label
// without '_', so the forms never name the same host; the subdomains that
// are our own names are reserved.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/router.h"

namespace zori::local {

inline constexpr std::string_view kDashboardHost = "dashboard.localhost";

enum class Origin { kApi, kDashboard, kTunnel, kFiles, kDomain };

// The host name of a Host header: no port, lower case (ASCII), no final dot.
std::string HostName(std::string_view host_header);

// Labels of <label>.localhost that no domain mapping may take.
bool IsReservedSubdomain(std::string_view label);

// The host part of a project's public files origin, and the project a
// Host header names that way (any port, any letter case).
std::string FilesHostName(std::string_view project_id);
std::optional<std::string> RouteFilesHost(std::string_view host);

// Which origin a request is for, and the target it is routed to there: a
// tunnel's, a domain's and the files origin's requests go to the routes
// behind their prefix. An answer instead when the Host is none of ours
// (421) or the target has no place on that origin.
struct OriginRoute {
  Origin origin = Origin::kApi;
  std::string target;
  std::optional<Reply> answer;
};
OriginRoute RouteOrigin(std::string_view host_header, std::string target,
                        const std::string& listen_host, const std::vector<std::string>& allowed);

// After the target is parsed: what a path that belongs to another origin
// gets on this one. A tunnel's public path or a public file asked for on
// the API's host is redirected to its own origin; the dashboard's paths
// there, and anything but the dashboard on its host, are not found.
std::optional<Reply> CheckOriginPath(Origin origin, const Call& call);

// Headers of a relayed answer that would reach beyond the answer's own
// origin or path are dropped (Service-Worker-Allowed).
void DropRelayedPowers(Reply& reply);

}  // namespace zori::local
