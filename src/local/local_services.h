#pragma once

// Where the services of projects run on this machine. No container runs
// here, but the developer's own program may: `--service NAME=HOST:PORT`
// says that the service NAME, in any project, answers at that address,
// and a connected tunnel of a project whose name is a service's name
// reaches that service through its connector. Cron jobs and domain
// mappings that target a service go to whichever of the two applies.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "local/router.h"
#include "local/tunnel_hub.h"

namespace zori::local {

struct ServiceAddress {
  std::string host;  // a name or a numeric address, without brackets
  uint16_t port = 0;
  // "HOST:PORT", with brackets around an IPv6 address.
  std::string Text() const;
};

// "NAME=HOST:PORT" as the command line gives it: a service name (lower
// case letters, digits and '-', starting with a letter), a host name or
// address ("[V6]" for IPv6) and a port from 1 to 65535. The error says
// what is wrong with it.
Expected<std::pair<std::string, ServiceAddress>> ParseServiceFlag(std::string_view text);

// Where one service runs: nowhere here, at an address, or behind a tunnel.
struct ServiceRoute {
  enum class Kind { kNone, kAddress, kTunnel };
  Kind kind = Kind::kNone;
  ServiceAddress address;
  TunnelKey tunnel;
};

class LocalServices {
 public:
  // False when NAME is mapped already.
  bool Add(const std::string& name, ServiceAddress address);
  // The address given at start, if any; safe from any thread once the
  // server runs (the map no longer changes).
  std::optional<ServiceAddress> Mapped(const std::string& name) const;
  // Where the service `name` of `project_id` runs: the address given at
  // start (the developer said so for every project), else a connected
  // tunnel of the project with the same name. Reads the hub, so only on
  // the network thread.
  ServiceRoute Route(const TunnelHub& hub, const std::string& project_id,
                     const std::string& name) const;
  bool empty() const { return addresses_.empty(); }

 private:
  std::map<std::string, ServiceAddress, std::less<>> addresses_;
};

}  // namespace zori::local
