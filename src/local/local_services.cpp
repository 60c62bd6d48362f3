/*
 * Parses --service flags and answers, for a project and a service name, whether the service is
 * reached at a configured address, through a tunnel or not at all. A flag goes through
 * ParseServiceFlag and then Add, which files its address under project id and name; Route asks
 * Mapped first and the tunnel hub only when no address applies. Lookups read the map without a
 * lock, so every Add must be finished before they run on other threads.
 */
#include "local/local_services.h"

#include <charconv>

#include "output/json.h"

namespace zori::local {

std::string ServiceAddress::Text() const {
  // ParseServiceFlag refuses a colon in an unbracketed host, so a colon here means IPv6: "::1"
  // with port 3000 gives "[::1]:3000".
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ServiceFlag::Label() const { return project.empty() ? name : project + "/" + name; }

Expected<ServiceFlag> ParseServiceFlag(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return Fail("invalid --service " + std::string(text) + ": " + std::string(why) +
                " (want [PROJECT/]NAME=HOST:PORT, for example demo/web=127.0.0.1:3000)");
  };
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return refuse("no '='");
  std::string name(text.substr(0, eq));
  std::string_view address = text.substr(eq + 1);
  std::string project;
  if (size_t slash = name.find('/'); slash != std::string::npos) {
    project = name.substr(0, slash);
    name = name.substr(slash + 1);
    // A project's id ("prj_...") or its slug.
    if (project.empty() || project.size() > 64 ||
        project.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789_-") != std::string::npos) {
      return refuse("the project must be a project's id or slug");
    }
  }
  // The rule service names follow everywhere: a DNS label.
  bool label = !name.empty() && name.size() <= 63 && name.front() >= 'a' && name.front() <= 'z' &&
               name.back() != '-' &&
               name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  if (!label) return refuse("the name must be a service name (lower case letters, digits, '-')");
  size_t colon = address.rfind(':');
  // Refusing a colon at position 0 also guarantees a host that is not empty, which host.front()
  // below relies on.
  if (colon == std::string_view::npos || colon == 0) return refuse("no port");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.front() == '[') {
    // Fewer than three characters can only be "[" or "[]" and the like, with no address inside.
    if (host.size() < 3 || host.back() != ']') return refuse("unclosed '['");
    host = host.substr(1, host.size() - 2);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return refuse("not an IPv6 address in brackets");
    }
  } else if (host.size() > 253 ||
             host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789.-") != std::string_view::npos) {
    return refuse("the host must be a host name or an address");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no leading blank or sign and reports overflow through ec. The end pointer
  // must reach the last character, so "3000x" is refused.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return refuse("the port must be a number from 1 to 65535");
  }
  return ServiceFlag{std::move(project), std::move(name),
                     ServiceAddress{std::string(host), static_cast<uint16_t>(value)}};
}

Expected<void> LocalServices::Add(Database& db, const ServiceFlag& flag) {
  std::string project_id;
  if (!flag.project.empty()) {
    // Named once, here: a project made later under the same slug by
    // someone else does not take the address over.
    auto row = db.SelectOne("SELECT id FROM projects WHERE id = ? OR slug = ?",
                            {flag.project, flag.project});
    // The outer result tells whether the query ran, the inner one whether a row matched.
    if (!row) return Fail("--service " + flag.Label() + ": " + row.error().message);
    if (!*row) {
      return Fail("--service " + flag.Label() + ": no project has the id or slug " + flag.project +
                  "; create it first");
    }
    project_id = output::Value(std::move(**row)).GetString("id");
  }
  // emplace keeps an existing entry. Since the key holds the id, this also catches one project
  // given once by id and once by slug.
  if (!addresses_.emplace(Key{project_id, flag.name}, flag.address).second) {
    return Fail("--service " + flag.Label() + " is given twice");
  }
  return {};
}

std::optional<ServiceAddress> LocalServices::Mapped(Database& db, const std::string& project_id,
                                                    const std::string& name) const {
  // An address for this very project wins without a query. The plain form is checked against the
  // database at each call, so a change of owner takes effect at once.
  if (auto it = addresses_.find(Key{project_id, name}); it != addresses_.end()) return it->second;
  auto plain = addresses_.find(Key{"", name});
  if (plain == addresses_.end()) return std::nullopt;
  // The administrator's projects are those they made and still own: being
  // made an owner of someone else's project does not bring it in, and a
  // project they made stays theirs only while they own it.
  auto theirs = db.SelectInt(
      "SELECT count(*) FROM projects p JOIN users u ON u.id = p.created_by AND u.is_admin = 1 "
      "JOIN members m ON m.project_id = p.id AND m.user_id = u.id AND m.role = 'owner' "
      "WHERE p.id = ?",
      {project_id});
  // A failed query counts as not owned, so the address is withheld.
  if (!theirs || *theirs == 0) return std::nullopt;
  return plain->second;
}

ServiceRoute LocalServices::Route(const TunnelHub& hub, Database& db, const std::string& project_id,
                                  const std::string& name) const {
  ServiceRoute route;
  TunnelKey key{project_id, name};
  if (auto address = Mapped(db, project_id, name)) {
    route.kind = ServiceRoute::Kind::kAddress;
    route.address = std::move(*address);
  } else if (hub.Status(key)) {
    route.kind = ServiceRoute::Kind::kTunnel;
    route.tunnel = std::move(key);
  }
  return route;
}

}  // namespace zori::local
