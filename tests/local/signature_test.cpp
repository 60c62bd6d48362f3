#include "local/local_platform.h"

#include "output/json.h"

namespace zori::testing {
namespace {

class LocalSignatureTest : public LocalTest {};

TEST_F(LocalSignatureTest, RefusesEveryCallThatIsNotSignedByTheUsersKey) {
  Register("alice");
  client::PrivateKey key = KeyOf();
  client::PrivateKey other = client::GenerateKey();
  std::string project = CredsField("active_project_id");
  std::string path = "/projects/" + project + "/kv/k";
  std::string body = R"({"value":"v"})";
  int64_t now = client::UnixNow();

  struct Case {
    std::string name;
    Signing signing;
    int status;
  };
  const std::vector<Case> cases = {
      {"valid", {"alice", &key, 0, "", std::nullopt}, 200},
      {"clock a little off", {"alice", &key, now - 200, "", std::nullopt}, 200},
      {"wrong key", {"alice", &other, 0, "", std::nullopt}, 401},
      {"unknown user", {"mallory", &key, 0, "", std::nullopt}, 401},
      // Well outside the 300 s window, so that a slow run cannot bring them
      // back into it; the exact edges are tested in process on a set clock.
      {"stale timestamp", {"alice", &key, now - 330, "", std::nullopt}, 401},
      {"future timestamp", {"alice", &key, now + 330, "", std::nullopt}, 401},
      {"tampered body", {"alice", &key, 0, "", std::string(R"({"value":"w"})")}, 401},
      {"other path", {"alice", &key, 0, "/projects/" + project + "/kv/x", std::nullopt}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReply reply = Send("PUT", path, body, c.signing);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 401) {
      auto error = output::ParseJSON(reply.body);
      ASSERT_TRUE(error.has_value()) << reply.body;
      EXPECT_FALSE(error->GetString("error").empty()) << reply.body;
    }
  }
  // Only the valid calls changed anything.
  EXPECT_EQ(Zori({"kv", "get", "k"}).out, "v\n");
}

TEST_F(LocalSignatureTest, OnlyHealthAndRegisterAreOpen) {
  EXPECT_EQ(Unsigned("GET", "/health").status, 200);
  EXPECT_EQ(Unsigned("GET", "/users/me").status, 401);
  EXPECT_EQ(Unsigned("GET", "/projects").status, 401);
  EXPECT_EQ(Unsigned("GET", "/admin/users").status, 401);
  RawReply missing = Unsigned("GET", "/nowhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("\"error\""), std::string::npos);
  EXPECT_EQ(Unsigned("PATCH", "/projects").status, 405);
}

TEST_F(LocalSignatureTest, AcceptsPathsTheClientEscapes) {
  Register("alice");
  // A blank in a key travels escaped but is signed as typed.
  RunResult set = Zori({"kv", "set", "a key", "spaced"});
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_EQ(Zori({"kv", "get", "a key"}).out, "spaced\n");
}

}  // namespace
}  // namespace zori::testing
