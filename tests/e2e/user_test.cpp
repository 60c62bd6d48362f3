/*
 * Runs the `user update` command end to end and checks exit status, both output streams and the
 * request that reached the test platform. Each test logs in first, registers a reply with `On` if
 * a request is expected, then calls `Run`. `Single()` then yields the recorded request, while
 * `count()` shows that none was sent.
 */
#include "output/json.h"
#include "support/e2e.h"

namespace zori::testing {
namespace {

class UserTest : public E2eTest {};

TEST_F(UserTest, UpdateWithNothingToSendSendsNothing) {
  Login();
  // An empty flag value, in either spelling, counts the same as an absent flag.
  for (std::vector<std::string> args : {std::vector<std::string>{"user", "update"},
                                        {"user", "update", "--email", ""},
                                        {"user", "update", "--email=", "--public-key-file="}}) {
    SCOPED_TRACE(args.size());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Nothing to update. Use --email or --public-key-file.\n");
  }
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(UserTest, UpdateSendsEmailAndKeyFileTextSignedAndLeavesProfileAlone) {
  client::Credentials creds = Login();
  // Read before the run so the last check can show the file unchanged, though the reply carries a
  // new email.
  std::string before = ReadTextFile(CredsFile());
  // Sent as the file holds it, whether or not it looks like a key.
  std::string key_text = "-----BEGIN PUBLIC KEY-----\nnot really <a> key & more\n";
  WriteTextFile(home_ / "new.pub", key_text);
  platform_.On("PUT", "/users/me", Reply::Json(200, R"({"id":"u-1","email":"new@x"})"));
  RunResult r = Run({"user", "update", "--email", "new@x", "--public-key-file", "new.pub"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"email\": \"new@x\",\n  \"id\": \"u-1\"\n}\n");

  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // Building the expected body with the writer applies its escaping to the `<`, `&` and newlines
  // in the key text.
  output::Object expected{{"email", "new@x"}, {"public_key", key_text}};
  EXPECT_EQ(req.body, output::WriteCompact(expected));
  EXPECT_TRUE(Signed(req, "/users/me", creds.PublicKey));
  EXPECT_EQ(ReadTextFile(CredsFile()), before);
}

TEST_F(UserTest, UpdateEmailOnlySendsOnlyEmail) {
  Login();
  platform_.On("PUT", "/users/me", Reply{204, "", {}});
  RunResult r = Run({"user", "update", "--email", "a@b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  EXPECT_EQ(platform_.Single().body, R"({"email":"a@b"})");
}

TEST_F(UserTest, UpdateWithMissingKeyFileSendsNothing) {
  Login();
  RunResult r = Run({"user", "update", "--email", "a@b", "--public-key-file", "nosuch.pub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "open nosuch.pub: no such file or directory\n");
  // The valid email is not sent on its own: an unreadable key file stops the whole update.
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(UserTest, UpdateRefusedPrintsBodyAndExitsOne) {
  Login();
  platform_.On("PUT", "/users/me", Reply::Json(409, R"({"error":"email in use"})"));
  RunResult r = Run({"user", "update", "--email", "taken@x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"email in use\"\n}\n");
  // The refusal's JSON body goes to standard output, so only the status marks the failure.
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zori::testing
