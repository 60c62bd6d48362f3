// Which origin a Host header names, and what each origin refuses to
// serve: the host forms must never name the same host, and the API's host
// must never carry what users or connectors control.

#include "local/origins.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zori::local {
namespace {

// The host picks the origin, and the target is rewritten into that origin's internal path:
// `web--prj_1` with `/x?y=1` becomes `/t/prj_1/web/x?y=1`. Tunnels put the project last and the
// files host puts it first, which is why `files--prj_1` is still a tunnel.
TEST(Origins, EachHostFormNamesOneOriginAndItsRoutes) {
  const std::vector<std::string> allowed = {"dev.example"};
  struct Case {
    std::string host, target;
    // Not compared in refused rows, where the loop moves on after checking the status.
    Origin origin;
    std::string routed;  // empty: refused with `status`
    // 421 is for a host that names no origin here, 400 for a target that is not a plain path, such
    // as a full URL or `*`.
    int status = 0;
  } cases[] = {
      {"127.0.0.1:9555", "/projects", Origin::kApi, "/projects"},
      {"", "/health", Origin::kApi, "/health"},
      {"dev.example", "/health", Origin::kApi, "/health"},
      {"Dashboard.LOCALHOST:9555", "/", Origin::kDashboard, "/"},
      {"dashboard.localhost.", "/_dashboard/mail", Origin::kDashboard, "/_dashboard/mail"},
      {"prj_1--files.localhost:1", "/a/b.html", Origin::kFiles, "/public/prj_1/files/a/b.html"},
      {"web--prj_1.localhost", "/x?y=1", Origin::kTunnel, "/t/prj_1/web/x?y=1"},
      // A tunnel named "files" keeps its own origin.
      {"files--prj_1.localhost", "/", Origin::kTunnel, "/t/prj_1/files/"},
      {"shop.localhost", "/", Origin::kDomain, "/_domain/shop/"},
      {"a.b.localhost", "/", Origin::kApi, "", 421},
      {"attacker.example", "/health", Origin::kApi, "", 421},
      {"web--prj_1.localhost", "http://127.0.0.1/projects", Origin::kTunnel, "", 400},
      {"dashboard.localhost", "*", Origin::kDashboard, "", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.target);
    OriginRoute route = RouteOrigin(c.host, c.target, "127.0.0.1", allowed);
    if (c.routed.empty()) {
      ASSERT_TRUE(route.answer.has_value());
      EXPECT_EQ(route.answer->status, c.status);
      continue;
    }
    ASSERT_FALSE(route.answer.has_value()) << route.answer->body;
    EXPECT_EQ(route.origin, c.origin);
    EXPECT_EQ(route.target, c.routed);
  }
  // `dashboard.localhost` also has the shape of a domain mapping. The dashboard takes that host,
  // so a mapping with this name could not be reached.
  EXPECT_TRUE(IsReservedSubdomain("dashboard"));
  EXPECT_FALSE(IsReservedSubdomain("shop"));
}

// Internal paths asked for directly. The API redirects tunnel and file paths to their own host and
// answers 404 for dashboard and domain ones. `/%74/` is `/t/` once decoded and must be treated
// alike. `a.b--x` gets 404 because its dot would split the host into two labels.
TEST(Origins, PathsOfAnotherOriginAreNotServedHere) {
  struct Case {
    Origin origin;
    std::string target;
    int status;  // 0: served here
    std::string location;
  } cases[] = {
      {Origin::kApi, "/t/prj_1/web/a?b=1", 307, "http://web--prj_1.localhost:9555/a?b=1"},
      {Origin::kApi, "/t/prj_1/web", 307, "http://web--prj_1.localhost:9555/"},
      {Origin::kApi, "/%74/prj_1/web/", 307, "http://web--prj_1.localhost:9555/"},
      {Origin::kApi, "/t/prj_1/a.b--x/", 404, ""},
      {Origin::kApi, "/public/prj_1/files/d/i.html", 307,
       "http://prj_1--files.localhost:9555/d/i.html"},
      {Origin::kApi, "/", 404, ""},
      {Origin::kApi, "/_dashboard/mail", 404, ""},
      {Origin::kApi, "/_domain/shop/", 404, ""},
      {Origin::kApi, "/projects/prj_1/files/t/x", 0, ""},
      {Origin::kDashboard, "/", 0, ""},
      {Origin::kDashboard, "/_dashboard/audit", 0, ""},
      {Origin::kDashboard, "/health", 404, ""},
      {Origin::kDashboard, "/t/prj_1/web/", 404, ""},
      {Origin::kTunnel, "/t/prj_1/web/_dashboard/mail", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Call call;
    call.method = "GET";
    call.target = c.target;
    // The redirects expected above keep the port given here, 9555.
    call.headers.emplace_back("Host", "127.0.0.1:9555");
    ASSERT_TRUE(ParseTarget(call));
    std::optional<Reply> answer = CheckOriginPath(c.origin, call);
    if (c.status == 0) {
      // The streamed `answer->body` is evaluated only if the check fails, that is, when there is
      // an answer to read.
      EXPECT_FALSE(answer.has_value()) << answer->body;
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    // Stays empty when no such header is found, so the 404 rows also check that no redirect target
    // is sent.
    std::string location;
    for (const auto& [name, value] : answer->headers) {
      if (name == "Location") location = value;
    }
    EXPECT_EQ(location, c.location);
  }
}

// `Service-Worker-Allowed` lets a worker script claim a wider scope than its own directory. Both
// copies must go, whatever their letter case, and unrelated headers stay.
TEST(Origins, RelayedAnswersLoseServiceWorkerScope) {
  Reply reply;
  reply.headers = {
      {"Service-Worker-Allowed", "/"}, {"X-Kept", "1"}, {"service-worker-allowed", "/"}};
  DropRelayedPowers(reply);
  ASSERT_EQ(reply.headers.size(), 1u);
  EXPECT_EQ(reply.headers[0].first, "X-Kept");
}

}  // namespace
}  // namespace zori::local
