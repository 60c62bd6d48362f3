// Which Host headers name a domain mapping's <subdomain>.localhost, and
// that a tunnel's own origin is never one.

#include "local/domain_host.h"

#include <gtest/gtest.h>

#include "local/tunnel_hub.h"

namespace zori::testing {
namespace {

TEST(DomainHost, NamesOneLabelUnderLocalhostAndNeverATunnelOrigin) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"shop.localhost:9555", "shop"},
      {"shop.localhost", "shop"},
      {"Shop.LOCALHOST.:80", "shop"},
      {"my-app2.localhost:1", "my-app2"},
      {"localhost:9555", std::nullopt},
      {"127.0.0.1:9555", std::nullopt},
      {"[::1]:9555", std::nullopt},
      {".localhost", std::nullopt},
      {"-shop.localhost", std::nullopt},
      {"shop-.localhost", std::nullopt},
      {"a.shop.localhost", std::nullopt},
      {"shop.localhost.example.com", std::nullopt},
      {"sh_op.localhost", std::nullopt},
      {"web--prj_1.localhost:9555", std::nullopt},
      {std::string(64, 'a') + ".localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(local::RouteDomainHost(c.host), c.want);
    // The server asks for a domain first: a tunnel's own origin must not
    // be taken for one.
    if (local::RouteTunnelHost(c.host)) {
      EXPECT_FALSE(local::RouteDomainHost(c.host));
    }
  }
}

}  // namespace
}  // namespace zori::testing
