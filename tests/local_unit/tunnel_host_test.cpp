// Which Host headers name a tunnel's own origin.

#include <gtest/gtest.h>

#include "local/tunnel_hub.h"

namespace zori::testing {
namespace {

// The name before ".localhost" is split at its last "--", so "my--app--prj_1" is tunnel "my--app"
// of project "prj_1". Both halves must be there, a port is ignored, and "localhost" matches in
// either case while the halves keep theirs.
TEST(TunnelHost, NamesATunnelOnlyUnderLocalhost) {
  struct Case {
    std::string host;
    std::optional<local::TunnelKey> want;
  };
  const Case cases[] = {
      {"web--prj_1.localhost:9555", local::TunnelKey{"prj_1", "web"}},
      {"web--prj_1.localhost", local::TunnelKey{"prj_1", "web"}},
      {"WEB--PRJ_1.LOCALHOST:80", local::TunnelKey{"PRJ_1", "WEB"}},
      {"my--app--prj_1.localhost:1", local::TunnelKey{"prj_1", "my--app"}},
      {"127.0.0.1:9555", std::nullopt},
      {"localhost:9555", std::nullopt},
      {"[::1]:9555", std::nullopt},
      {"prj_1.localhost:9555", std::nullopt},
      {"--prj_1.localhost", std::nullopt},
      {"web--.localhost", std::nullopt},
      {"web--prj_1.localhost.example.com", std::nullopt},
      {"web--prj_1.example.localhost", std::nullopt},
      {"web--prj_1..localhost", std::nullopt},
      {"a/b--prj_1.localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(local::RouteTunnelHost(c.host), c.want);
  }
  // The way back puts the tunnel first, though the key holds the project first, and adds no port.
  EXPECT_EQ(local::TunnelHostName({"prj_1", "web"}), "web--prj_1.localhost");
}

}  // namespace
}  // namespace zori::testing
