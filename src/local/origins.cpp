/*
 * Sorts requests by the name in their Host header, so that the API, the dashboard, tunnels,
 * project files and domain mappings each answer on an origin of their own. RouteOrigin runs first,
 * on the unparsed target: it picks the origin and puts that origin's route prefix in front of the
 * target. CheckOriginPath runs once the target is parsed, and redirects or refuses paths that
 * belong to another origin. Both return an answer only when the request must stop there. No state
 * is kept between calls.
 */
#include "local/origins.h"

#include "base/strings.h"
#include "local/domain_host.h"
#include "local/listen_address.h"
#include "local/tunnel_hub.h"

namespace zori::local {
namespace {

constexpr std::string_view kFilesSuffix = "--files.localhost";

// What may stand in a host label built from a project id or tunnel name.
bool Plain(std::string_view s) {
  // An empty label fails too, and so does a dot, which would add a label to the host name built
  // from it.
  return !s.empty() && s.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789_-") == std::string_view::npos;
}

// The raw path after its first `count` segments ("/" when nothing is left).
std::string RawRest(const std::string& raw_path, int count) {
  size_t at = 0;
  // With count 3, "/t/p_1/web/x" moves `at` from 0 to 2, 6 and 10, which leaves "/x"; "/t/p_1/web"
  // runs out of slashes and gives "/".
  for (int i = 0; i < count && at != std::string::npos; ++i) at = raw_path.find('/', at + 1);
  return at == std::string::npos ? "/" : raw_path.substr(at);
}

Reply Moved(const Call& call, const std::string& origin, const std::string& rest,
            std::string_view what) {
  // The query is carried over as it was received, so the redirected request asks for the same
  // thing.
  std::string location = origin + rest + (call.raw_query.empty() ? "" : "?" + call.raw_query);
  Reply reply;
  // 307 keeps the method and body, and is not remembered by browsers.
  reply.status = 307;
  reply.content_type = "text/plain; charset=utf-8";
  reply.body = std::string(what) + " is served on its own origin, " + origin +
               "/, never on the API's: " + location + "\n";
  reply.headers.emplace_back("Location", location);
  return reply;
}

}  // namespace

std::string HostName(std::string_view host_header) {
  std::string_view name = host_header;
  if (name.starts_with('[')) {
    // An IPv6 literal keeps its brackets and loses its port: "[::1]:8080" becomes "[::1]". Without
    // a closing bracket, npos + 1 wraps to 0 and the name is empty.
    name = name.substr(0, name.find(']') + 1);
  } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  std::string lower = LowerAscii(name);
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower;
}

bool IsReservedSubdomain(std::string_view label) {
  return EqualFoldAscii(label, kDashboardHost.substr(0, kDashboardHost.find('.')));
}

std::string FilesHostName(std::string_view project_id) {
  return std::string(project_id) + std::string(kFilesSuffix);
}

std::optional<std::string> RouteFilesHost(std::string_view host) {
  std::string name = HostName(host);
  if (!name.ends_with(kFilesSuffix)) return std::nullopt;
  // "P_1--files.localhost:8080" has become "p_1--files.localhost" by now, and the cut leaves
  // "p_1".
  name.resize(name.size() - kFilesSuffix.size());
  // A project id: letters, digits and a '_', never "--".
  if (!Plain(name) || name.find('_') == std::string::npos || name.find("--") != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

OriginRoute RouteOrigin(std::string_view host_header, std::string target,
                        const std::string& listen_host, const std::vector<std::string>& allowed) {
  OriginRoute route;
  std::string name = HostName(host_header);
  // Returns the route with its answer set and its target still empty, so callers must look at the
  // answer first.
  auto refuse = [&](int status, std::string_view message) {
    route.answer = Reply::Error(status, message);
    return route;
  };
  // Only origin-form targets ("/path"): an absolute URL could name
  // another host than the Host header does.
  bool origin_form = target.starts_with('/');
  if (!HostAllowed(host_header, listen_host, allowed)) {
    return refuse(421, "this server does not serve host " + std::string(host_header));
  }
  // The special forms are tried before the catch-all for ".localhost" below. What matches none of
  // them stays on the API, the default origin.
  if (!host_header.empty() && name == kDashboardHost) {
    route.origin = Origin::kDashboard;
  } else if (auto project = RouteFilesHost(host_header)) {
    route.origin = Origin::kFiles;
    // On host "p_1--files.localhost", "/a.txt" becomes "/public/p_1/files/a.txt".
    if (origin_form) target = "/public/" + *project + "/files" + target;
  } else if (auto tunnel = RouteTunnelHost(host_header)) {
    route.origin = Origin::kTunnel;
    if (origin_form) target = "/t/" + tunnel->project_id + "/" + tunnel->name + target;
  } else if (auto subdomain = RouteDomainHost(host_header)) {
    route.origin = Origin::kDomain;
    if (origin_form) target = std::string(kDomainPath) + "/" + *subdomain + target;
  } else if (name.ends_with(".localhost")) {
    // An unmatched name under .localhost must not fall through to the API. Plain "localhost" has
    // no leading dot to match, so it does reach the API.
    return refuse(421, "this server does not serve host " + std::string(host_header));
  }
  if (route.origin != Origin::kApi && !origin_form) {
    return refuse(400, "malformed request target");
  }
  route.target = std::move(target);
  return route;
}

std::optional<Reply> CheckOriginPath(Origin origin, const Call& call) {
  std::vector<std::string> segments = SplitPath(call.path);
  bool dashboard_path = call.path == "/" || (!segments.empty() && segments[0] == "_dashboard");
  auto not_found = [&] { return Reply::Error(404, "not found: " + call.method + " " + call.path); };
  if (origin == Origin::kDashboard) {
    if (!dashboard_path) return not_found();
    return std::nullopt;
  }
  // Tunnel, files and domain requests already carry the prefix RouteOrigin gave them; the checks
  // below would redirect or refuse them again.
  if (origin != Origin::kApi) return std::nullopt;
  // From here on, the API's host: what users and connectors control lives
  // elsewhere.
  if (segments.empty()) return std::nullopt;
  const std::string port = PortOf(call);
  if (segments[0] == "t") {
    // Both segments become part of a host name in the Location header, so they are checked before
    // it is built.
    if (segments.size() < 3 || !Plain(segments[1]) || !Plain(segments[2])) return not_found();
    TunnelKey key{segments[1], segments[2]};
    return Moved(call, "http://" + TunnelHostName(key) + port, RawRest(call.raw_path, 3),
                 "This tunnel");
  }
  if (segments[0] == "public" && segments.size() >= 4 && segments[2] == "files") {
    if (!Plain(segments[1])) return not_found();
    return Moved(call, "http://" + FilesHostName(segments[1]) + port, RawRest(call.raw_path, 3),
                 "This project's public files");
  }
  if (dashboard_path) {
    return Reply::Error(404, "this is zori-local's API; the dashboard is at http://" +
                                 std::string(kDashboardHost) + port +
                                 "/ (open it with the address zori-local printed at start)");
  }
  // The domain prefix is meant for targets rewritten by RouteOrigin; asked for directly on the
  // API's host, it is not found.
  if (segments[0] == kDomainPath.substr(1)) return not_found();
  return std::nullopt;
}

void DropRelayedPowers(Reply& reply) {
  // Removes every occurrence, in any letter case, since a header may be repeated.
  std::erase_if(reply.headers, [](const auto& header) {
    return EqualFoldAscii(header.first, "Service-Worker-Allowed");
  });
}

}  // namespace zori::local
