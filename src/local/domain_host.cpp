/*
 * Peels a Host header from its right end, port, root dot, then suffix, and accepts what remains
 * only as one plain label.
 */
#include "local/domain_host.h"

#include "base/strings.h"
namespace zori::local {

std::optional<std::string> RouteDomainHost(std::string_view host) {
  // Without the port: "[v6]:p" never names a subdomain.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // After the port, so "app.localhost.:80" still gives "app".
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kSuffix = ".localhost";
  // Equal size would leave an empty label, on which front() and back() below are undefined.
  if (host.size() <= kSuffix.size()) return std::nullopt;
  std::string lower = LowerAscii(host);
  if (!lower.ends_with(kSuffix)) return std::nullopt;
  lower.resize(lower.size() - kSuffix.size());
  if (lower.size() > 63 || lower.front() == '-' || lower.back() == '-' ||
      lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
    return std::nullopt;
  }
  return lower;
}

}  // namespace zori::local
