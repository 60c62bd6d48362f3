#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "client/credentials.h"
#include "client/keys.h"
#include "client/request.h"
#include "support/e2e.h"

namespace zori::client {
namespace {

using zori::testing::FakePlatform;
using zori::testing::RecordedRequest;
using zori::testing::Reply;
using zori::testing::TempDir;
using zori::testing::WriteTextFile;

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    for (const char* v : {"ZORI_PROFILE", "ZORI_BASE_URL", "ZORI_PROJECT_ID"}) ::unsetenv(v);
    ProfileFlag.clear();
  }

  // A profile whose base URL may carry a path prefix of its own.
  std::string WriteProfile(const std::string& prefix = "") {
    PrivateKey key = GenerateKey();
    Credentials c{.BaseURL = platform_.base_url() + prefix,
                  .Username = "alice",
                  .PrivateKey = *PrivateKeyPEM(key)};
    WriteTextFile(home_ / ".zori/credentials.json", SerializeCredentials(c), 0600);
    return *PublicKeyPEM(key);
  }

  bool Verifies(const RecordedRequest& req, const std::string& signed_path,
                const std::string& pub) {
    std::string message = req.method + "\n" + signed_path + "\n" + req.Header("X-Timestamp") +
                          "\n" + zori::testing::OpenSslSha256Hex(req.body);
    return zori::testing::VerifyEd25519(pub, message, req.Header("X-Signature"));
  }

  TempDir home_;
  FakePlatform platform_;
};

TEST_F(RequestTest, JsonBodyIsCanonicalAndSignedAsSent) {
  std::string pub = WriteProfile();
  output::Object body{{"value", output::Value("a<b")}, {"ttl_seconds", output::Value(5)}};
  auto resp = Request("PUT", "/projects/p/kv/k", RequestBody::Json(output::Value(body)));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  ASSERT_TRUE(ReadBody(*resp).has_value());
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, "{\"ttl_seconds\":5,\"value\":\"a\\u003cb\"}");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_TRUE(Verifies(req, "/projects/p/kv/k", pub));
}

TEST_F(RequestTest, QueryFromTheMapIsSortedAndNotSigned) {
  std::string pub = WriteProfile("/api");
  auto resp =
      Request("GET", "/projects/p/kv?z=1&limit=9", {}, Query{{"status", "a b"}, {"limit", "1000"}});
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.path, "/api/projects/p/kv");
  EXPECT_EQ(req.raw_query, "limit=1000&status=a+b&z=1");
  // The signed path is the one the caller wrote, with its own query and
  // without the base URL's prefix.
  EXPECT_TRUE(Verifies(req, "/projects/p/kv?z=1&limit=9", pub));
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_FALSE(req.HasHeader("Content-Length"));
}

TEST_F(RequestTest, PathIsSentEscapedButSignedAsTyped) {
  std::string pub = WriteProfile();
  auto resp = Request("DELETE", "/projects/p/kv/a b");
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.target, "/projects/p/kv/a%20b");
  EXPECT_TRUE(Verifies(req, "/projects/p/kv/a b", pub));
  auto bad = Request("GET", "/projects/p/kv/100%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "parse \"" + platform_.base_url() +
                                     "/projects/p/kv/100%zz\": invalid URL escape \"%zz\"");
}

TEST_F(RequestTest, RawBodiesCarryTheirOwnContentTypeOrNone) {
  std::string pub = WriteProfile();
  auto typed = Request("POST", "/up", RequestBody::Raw("\x00\x01", "image/png"));
  ASSERT_TRUE(typed.has_value());
  auto untyped = Request("POST", "/up", RequestBody::Raw("", ""));
  ASSERT_TRUE(untyped.has_value());
  auto reqs = platform_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "image/png");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].Header("Content-Length"), "0");
  EXPECT_TRUE(Verifies(reqs[1], "/up", pub));
}

TEST_F(RequestTest, FileBodiesStreamWithTheirDigestSigned) {
  std::string pub = WriteProfile();
  std::string content(300000, 'x');
  content[1234] = 'y';
  WriteTextFile(home_ / "big.bin", content);
  auto resp = Request("PUT", "/files/big.bin", RequestBody::File(home_ / "big.bin", "text/plain"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, content);
  EXPECT_TRUE(Verifies(req, "/files/big.bin", pub));
}

TEST_F(RequestTest, EnvironmentOnlyCredentialsSendUnsignedRequests) {
  ::setenv("ZORI_BASE_URL", platform_.base_url().c_str(), 1);
  auto resp = Request("GET", "/x");
  ASSERT_TRUE(resp.has_value());
  RecordedRequest req = platform_.Single();
  for (const char* h : {"X-Username", "X-Timestamp", "X-Signature"}) {
    EXPECT_FALSE(req.HasHeader(h)) << h;
  }
}

TEST_F(RequestTest, BrokenStoredKeyIsReportedBeforeSending) {
  Credentials c{.BaseURL = platform_.base_url(), .Username = "alice", .PrivateKey = "garbage"};
  WriteTextFile(home_ / ".zori/credentials.json", SerializeCredentials(c), 0600);
  auto resp = Request("GET", "/x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message, "failed to decode PEM block");
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(RequestTest, CheckResponseTurnsErrorStatusesIntoMessages) {
  WriteProfile();
  platform_.On("GET", "/missing", Reply::Json(404, "{\"error\":\"no such key\"}\n"));
  platform_.On("DELETE", "/gone", Reply{204, "", {}});
  auto missing = Request("GET", "/missing");
  ASSERT_TRUE(missing.has_value());
  auto body = CheckResponse(*missing);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message, "HTTP 404: {\"error\":\"no such key\"}\n");
  auto gone = Request("DELETE", "/gone");
  ASSERT_TRUE(gone.has_value());
  auto empty = CheckResponse(*gone);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

}  // namespace
}  // namespace zori::client
