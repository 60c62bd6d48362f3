// The tunnel dial's signed query, checked against the URL the client's own
// connector builds.

#include <gtest/gtest.h>

#include <vector>

#include "client/credentials.h"
#include "client/keys.h"
#include "local_unit/platform_fixture.h"
#include "tunnel/connector.h"

namespace zori::testing {
namespace {

// Stores alice with the public half of key_, while the tests sign dials with the private half as a
// client would. Both sides meet only in the URL, so a change to how either builds or checks the
// signed text shows up here.
class TunnelDialTest : public local::PlatformFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenPlatform());
    auto inserted = platform_->db().Exec(
        "INSERT INTO users (id, username, email, public_key, created_at, updated_at) "
        "VALUES ('usr_1', 'alice', 'a@example.com', ?, '', '')",
        {*client::PublicKeyPEM(key_)});
    ASSERT_TRUE(inserted.has_value());
    creds_.BaseURL = "http://127.0.0.1:9555";
    creds_.Username = "alice";
  }

  // The request the server sees for a dial URL.
  local::Call CallFor(const client::Url& url) {
    // Only the method and the target are set by hand; ParseTarget derives the rest, such as
    // raw_query and query_pairs, as it would for a request line.
    local::Call call;
    call.method = "GET";
    call.target = url.RequestUri();
    EXPECT_TRUE(local::ParseTarget(call));
    return call;
  }

  client::PrivateKey key_ = client::GenerateKey();
  client::Credentials creds_;
};

// The connector's own code builds the URL, and the server must find in it both that the proof is
// good and which user it belongs to.
TEST_F(TunnelDialTest, AcceptsTheConnectorsSignedQuery) {
  std::string path = tunnel::WebSocketPath("prj_1", "web");
  auto url = tunnel::refreshWSAuth(creds_, key_, path, tunnel::WebSocketBaseURL(creds_.BaseURL));
  ASSERT_TRUE(url.has_value());
  local::Call call = CallFor(*url);
  auto user = platform_->AuthenticateTunnelDial(call);
  ASSERT_TRUE(user.has_value()) << user.error().message;
  EXPECT_EQ(user->username, "alice");
  EXPECT_EQ(user->id, "usr_1");
}

// Three dials that must all end in 401: one signed with a key that is not alice's, one signed for
// another path, and one without any query.
TEST_F(TunnelDialTest, RefusesOtherKeysPathsAndMissingProof) {
  std::string base = tunnel::WebSocketBaseURL(creds_.BaseURL);
  client::PrivateKey other = client::GenerateKey();
  auto wrong_key = tunnel::refreshWSAuth(creds_, other, tunnel::WebSocketPath("p", "web"), base);
  auto signed_for_other =
      tunnel::refreshWSAuth(creds_, key_, tunnel::WebSocketPath("p", "x"), base);
  ASSERT_TRUE(wrong_key && signed_for_other);

  local::Call moved = CallFor(*signed_for_other);
  // The same proof on another tunnel's path does not verify.
  moved.target = tunnel::WebSocketPath("p", "web") + "?" + moved.raw_query;
  // The pairs from the first parse are dropped, so that after parsing the new target the call
  // holds only what that target says.
  moved.query_pairs.clear();
  ASSERT_TRUE(local::ParseTarget(moved));

  local::Call bare;
  bare.method = "GET";
  bare.target = tunnel::WebSocketPath("p", "web");
  ASSERT_TRUE(local::ParseTarget(bare));

  const std::vector<local::Call> calls = {CallFor(*wrong_key), moved, bare};
  for (const local::Call& call : calls) {
    SCOPED_TRACE(call.target);
    auto user = platform_->AuthenticateTunnelDial(call);
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(user.error().status, 401);
  }
}

}  // namespace
}  // namespace zori::testing
