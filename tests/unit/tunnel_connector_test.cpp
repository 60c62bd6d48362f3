#include <gtest/gtest.h>

#include "client/http.h"
#include "client/keys.h"
#include "support/e2e.h"
#include "support/raw_server.h"
#include "tunnel/connector.h"

namespace zori::tunnel {
namespace {

TEST(WebSocketBaseURL, SwapsTheFirstHttpSchemeOnly) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:9555", "ws://127.0.0.1:9555"},
      {"https://api.example.test", "wss://api.example.test"},
      {"https://api.example.test/v1", "wss://api.example.test/v1"},
      {"http://a/http://b", "ws://a/http://b"},
      {"ftp://files.example.test", "ftp://files.example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(WebSocketBaseURL(c.base), c.want);
  }
}

TEST(RefreshWSAuth, SignsThePathIntoASortedEscapedQuery) {
  client::PrivateKey key = client::GenerateKey();
  client::Credentials creds;
  creds.Username = "alice smith";
  std::string path = WebSocketPath("proj1", "web");
  EXPECT_EQ(path, "/projects/proj1/tunnels/web/ws");

  auto url = refreshWSAuth(creds, key, path, "wss://api.example.test:8443/base");
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(url->scheme, "wss");
  EXPECT_EQ(url->HostPort(), "api.example.test:8443");
  EXPECT_EQ(url->path, "/base/projects/proj1/tunnels/web/ws");

  auto params = client::ParseQuery(url->raw_query);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0].first, "signature");
  EXPECT_EQ(params[1].first, "timestamp");
  EXPECT_EQ(params[2].first, "username");
  EXPECT_EQ(params[2].second, "alice smith");
  EXPECT_NE(url->raw_query.find("username=alice+smith"), std::string::npos);
  // Base64's own characters travel escaped: 88 characters of which the
  // two of padding, at least, are written %3D.
  ASSERT_TRUE(url->raw_query.starts_with("signature="));
  std::string raw_signature = url->raw_query.substr(10, url->raw_query.find('&') - 10);
  EXPECT_EQ(raw_signature.find_first_of("+/="), std::string::npos);
  EXPECT_TRUE(raw_signature.ends_with("%3D%3D")) << raw_signature;
  int64_t ts = std::stoll(params[1].second);
  EXPECT_LE(std::abs(ts - client::UnixNow()), 2);

  std::string message =
      "GET\n" + path + "\n" + params[1].second + "\n" + testing::OpenSslSha256Hex("");
  EXPECT_TRUE(testing::VerifyEd25519(*client::PublicKeyPEM(key), message, params[0].second));
}

TEST(RefreshWSAuth, KeepsTheBaseURLsOwnQueryAndReplacesClashingKeys) {
  client::PrivateKey key = client::GenerateKey();
  client::Credentials creds;
  creds.Username = "bob";
  auto url = refreshWSAuth(creds, key, "/p?zone=eu&username=mallory", "ws://h:1");
  ASSERT_TRUE(url) << url.error().message;
  auto params = client::ParseQuery(url->raw_query);
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"zone", "eu"}));
  EXPECT_EQ(params[2], (std::pair<std::string, std::string>{"username", "bob"}));
}

TEST(RefreshWSAuth, ReportsAnUnparsableURL) {
  client::PrivateKey key = client::GenerateKey();
  auto url = refreshWSAuth({}, key, "/projects/p/tunnels/a%zz/ws", "ws://h:1");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message,
            "parse \"ws://h:1/projects/p/tunnels/a%zz/ws\": invalid URL escape \"%zz\"");
}

TEST(Timings, DefaultsUnlessTheTestSettingShortensThem) {
  {
    testing::EnvOverride unset("ZORI_TUNNEL_TEST_TIMINGS", nullptr);
    Timings t = TimingsFromEnvironment();
    EXPECT_EQ(t.retry.count(), 5000);
    EXPECT_EQ(t.handshake.count(), 45000);
    EXPECT_EQ(t.local.count(), 30000);
  }
  testing::EnvOverride set("ZORI_TUNNEL_TEST_TIMINGS", "retry=200,local=750,bogus,handshake=x");
  Timings t = TimingsFromEnvironment();
  EXPECT_EQ(t.retry.count(), 200);
  EXPECT_EQ(t.handshake.count(), 45000);
  EXPECT_EQ(t.local.count(), 750);
}

TEST(Timings, TheTestSettingCannotGoBelowTheShortestPauses) {
  testing::EnvOverride set("ZORI_TUNNEL_TEST_TIMINGS", "retry=0,handshake=1,local=99");
  Timings t = TimingsFromEnvironment();
  EXPECT_EQ(t.retry, kShortestTimings.retry);
  EXPECT_EQ(t.handshake, kShortestTimings.handshake);
  EXPECT_EQ(t.local, kShortestTimings.local);
  EXPECT_GT(t.retry.count(), 0);
}

TEST(Timings, DelaysReadAsTheyAreWaited) {
  using std::chrono::milliseconds;
  EXPECT_EQ(DelayText(milliseconds(5000)), "5s");
  EXPECT_EQ(DelayText(milliseconds(45000)), "45s");
  EXPECT_EQ(DelayText(milliseconds(200)), "200ms");
  EXPECT_EQ(DelayText(milliseconds(1100)), "1100ms");
}

}  // namespace
}  // namespace zori::tunnel
