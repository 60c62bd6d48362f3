#include "local/local_services.h"

#include <charconv>

namespace zori::local {

std::string ServiceAddress::Text() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Expected<std::pair<std::string, ServiceAddress>> ParseServiceFlag(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return Fail("invalid --service " + std::string(text) + ": " + std::string(why) +
                " (want NAME=HOST:PORT, for example web=127.0.0.1:3000)");
  };
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return refuse("no '='");
  std::string name(text.substr(0, eq));
  std::string_view address = text.substr(eq + 1);
  // The rule service names follow everywhere: a DNS label.
  bool label = !name.empty() && name.size() <= 63 && name.front() >= 'a' && name.front() <= 'z' &&
               name.back() != '-' &&
               name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  if (!label) return refuse("the name must be a service name (lower case letters, digits, '-')");
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return refuse("no port");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.front() == '[') {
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
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return refuse("the port must be a number from 1 to 65535");
  }
  return std::pair{name, ServiceAddress{std::string(host), static_cast<uint16_t>(value)}};
}

bool LocalServices::Add(const std::string& name, ServiceAddress address) {
  return addresses_.emplace(name, std::move(address)).second;
}

std::optional<ServiceAddress> LocalServices::Mapped(const std::string& name) const {
  auto it = addresses_.find(name);
  if (it == addresses_.end()) return std::nullopt;
  return it->second;
}

ServiceRoute LocalServices::Route(const TunnelHub& hub, const std::string& project_id,
                                  const std::string& name) const {
  ServiceRoute route;
  TunnelKey key{project_id, name};
  if (auto address = Mapped(name)) {
    route.kind = ServiceRoute::Kind::kAddress;
    route.address = std::move(*address);
  } else if (hub.Status(key)) {
    route.kind = ServiceRoute::Kind::kTunnel;
    route.tunnel = std::move(key);
  }
  return route;
}

}  // namespace zori::local
