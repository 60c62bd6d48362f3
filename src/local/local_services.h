#pragma once

// Where the services of projects run on this machine. No container runs
// here, but the developer's own program may: `--service PROJECT/NAME=HOST:PORT`
// says that the service NAME of that project answers at that address, and
// `--service NAME=HOST:PORT` says so for every project of the platform's
// administrator (the first user, who on a data directory of one developer
// is that developer). A connected tunnel of a project whose name is a
// service's name reaches that service through its connector. Cron jobs and
// domain mappings that target a service go to whichever of the two applies.
//
// An address is the developer's own program, so it never serves a project
// the developer did not name or create: another user of the same
// zori-local cannot reach it from a project of theirs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "local/router.h"
#include "local/store.h"
#include "local/tunnel_hub.h"

namespace zori::local {

struct ServiceAddress {
  std::string host;  // a name or a numeric address, without brackets
  uint16_t port = 0;
  // "HOST:PORT", with brackets around an IPv6 address.
  std::string Text() const;
};

// One --service flag. `project` is empty for the plain form.
struct ServiceFlag {
  std::string project;  // a project's id or slug
  std::string name;
  ServiceAddress address;
  // "PROJECT/NAME" or "NAME".
  std::string Label() const;
};

// "[PROJECT/]NAME=HOST:PORT" as the command line gives it: a project's id
// or slug (letters, digits, '_' and '-'), a service name (lower case
// letters, digits and '-', starting with a letter), a host name or address
// ("[V6]" for IPv6) and a port from 1 to 65535. The error says what is
// wrong with it.
Expected<ServiceFlag> ParseServiceFlag(std::string_view text);

// Where one service runs: nowhere here, at an address, or behind a tunnel.
struct ServiceRoute {
  enum class Kind { kNone, kAddress, kTunnel };
  Kind kind = Kind::kNone;
  ServiceAddress address;
  TunnelKey tunnel;
};

class LocalServices {
 public:
  // Maps the flag's address, its project (by id or slug) looked up in
  // `db` now. An error for a project that does not exist or a project and
  // name mapped already.
  Expected<void> Add(Database& db, const ServiceFlag& flag);
  // The address given at start for the service `name` of `project_id`: one
  // given for that project, else one given in the plain form when the
  // administrator created the project and still owns it. Reads `db`, so it
  // may run on any thread; the map no longer changes once the server runs.
  std::optional<ServiceAddress> Mapped(Database& db, const std::string& project_id,
                                       const std::string& name) const;
  // Where the service `name` of `project_id` runs: the address given at
  // start, else a connected tunnel of the project with the same name.
  // Reads the hub, so only on the network thread.
  ServiceRoute Route(const TunnelHub& hub, Database& db, const std::string& project_id,
                     const std::string& name) const;
  bool empty() const { return addresses_.empty(); }

 private:
  // Project id ("" for the plain form) and service name.
  using Key = std::pair<std::string, std::string>;
  std::map<Key, ServiceAddress> addresses_;
};

}  // namespace zori::local
