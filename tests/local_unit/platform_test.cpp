// The platform in process on a clock the test moves: the signature's time
// window, the times it writes, and the queue's time-outs, all without
// waiting. Calls go through the real router and route groups.

#include "local/platform.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "client/keys.h"
#include "local/api/groups.h"
#include "local/dashboard/dashboard.h"
#include "local/signature.h"
#include "local_unit/platform_fixture.h"
#include "output/json.h"
#include "support/manual_clock.h"

namespace zori::local {
namespace {

// 2024-05-01T12:00:00Z
constexpr int64_t kStartMs = 1'714'564'800'000;

// Starts each test with a user, alice, registered through the real route, and her default project
// in project_. Send returns the bare Reply for tests that expect a refusal; Api signs at the
// present and expects success.
class PlatformTest : public PlatformFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenPlatform(Routes::kAll, clock_));
    // Dispatch asks the authenticator about a whole call, body included; CheckHeaders asks the
    // second hook before a body is read. Both must be set before a signed route can answer.
    router_.SetAuthenticator([this](const Call& call) { return platform_->Authenticate(call); });
    router_.SetHeaderCheck(
        [this](const Call& call) { return platform_->CheckSignedHeaders(call); });

    // A fixed seed of 32 bytes gives the same key pair on each run.
    key_ = std::make_unique<client::PrivateKey>(client::KeyFromSeed(std::string(32, 'k')));
    auto pem = client::PublicKeyPEM(*key_);
    ASSERT_TRUE(pem);
    // Sent unsigned: the platform learns alice's public key from this very call, so there is
    // nothing yet to check a signature against.
    Reply registered = Send("POST", "/auth/register",
                            output::WriteCompact(output::Value(
                                output::Object{{"username", output::Value("alice")},
                                               {"email", output::Value("alice@example.com")},
                                               {"public_key", output::Value(*pem)}})),
                            /*timestamp=*/0);
    ASSERT_EQ(registered.status, 201) << registered.body;
    // No WHERE clause is needed, since alice is the one user the fixture registers. The double
    // test tells a failed query from an empty result.
    auto project = platform_->db().SelectOne("SELECT default_project_id AS id FROM users");
    ASSERT_TRUE(project && *project);
    project_ = output::Value(std::move(**project)).GetString("id");
  }

  // ParseTarget fills raw_path, which SignCall reads, so a call must be made here before it is
  // signed.
  Call MakeCall(const std::string& method, const std::string& target, std::string body) {
    Call call;
    call.method = method;
    call.target = target;
    EXPECT_TRUE(ParseTarget(call));
    call.body = std::move(body);
    return call;
  }

  // Signs with `timestamp` (0: unsigned) as the client would, over the path sent.
  void SignCall(Call& call, int64_t timestamp) {
    // Four lines are signed: method, path as sent, Unix seconds and the hex SHA-256 of the body. A
    // GET of /users/me at the start time signs "GET", "/users/me", "1714564800" and the hash of no
    // bytes. Changing one of them after signing spoils the signature.
    std::string message = call.method + "\n" + call.raw_path + "\n" + std::to_string(timestamp) +
                          "\n" + HexLower(Sha256(call.body));
    // Replaces the whole header list, so a header a test wants to add must be added after signing.
    call.headers = {{"X-Username", "alice"},
                    {"X-Timestamp", std::to_string(timestamp)},
                    {"X-Signature", Base64Encode(client::SignBytes(*key_, message))}};
  }

  Reply Send(const std::string& method, const std::string& target, std::string body,
             int64_t timestamp) {
    Call call = MakeCall(method, target, std::move(body));
    if (timestamp != 0) SignCall(call, timestamp);
    return router_.Dispatch(call);
  }

  // A call signed at the platform's present.
  output::Value Api(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    // Now() reads the test's clock in seconds, so the signature is fresh however far the clock has
    // been moved.
    Reply reply = Send(method, path, body, platform_->Now());
    EXPECT_LT(reply.status, 300) << method << " " << path << ": " << reply.body;
    // A body that is not JSON gives a null value, so the caller's own expectations fail instead of
    // a null dereference.
    auto parsed = output::ParseJSON(reply.body);
    return parsed ? *parsed : output::Value();
  }

  std::string Queue(const std::string& rest = "") {
    return "/projects/" + project_ + "/queues" + rest;
  }
  // Gives null when no message can be handed out. Each successful receive locks a message and adds
  // one to its attempts, so calling this changes the queue.
  output::Value Receive(const std::string& body = "") {
    return Api("POST", Queue("/q/receive"), body)["message"];
  }
  // pending, processing, done, dead
  std::string Counts() {
    // Reads the counts through the API without receiving anything. One locked message and nothing
    // else reads "0 1 0 0".
    output::Value q = Api("GET", Queue("/q"));
    std::string counts;
    for (const char* key : {"pending", "processing", "done", "dead"}) {
      counts += (counts.empty() ? "" : " ") + output::WriteCompact(q[key]);
    }
    return counts;
  }

  // Shared with the platform, so that moving it here moves the platform's time too. The
  // initializer runs before SetUp, which hands the clock over.
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>(kStartMs);
  std::unique_ptr<client::PrivateKey> key_;
  std::string project_;
};

// Tries both edges of the window, 300 seconds before and after, and the first second beyond each.
// The clock stands still during the table, so the difference comes from the timestamp alone.
TEST_F(PlatformTest, ASignatureIsGoodFiveMinutesEitherWayAndNotASecondMore) {
  const int64_t now = kStartMs / 1000;
  struct Case {
    int64_t timestamp;
    int status;
  };
  // The last row is a day old: a proof far outside is refused with the same message as one that
  // misses by a second.
  const Case cases[] = {
      {now, 200},       {now - 300, 200}, {now + 300, 200},
      {now - 301, 401}, {now + 301, 401}, {now - 86400, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp - now);
    Reply reply = Send("GET", "/users/me", "", c.timestamp);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, R"({"error":"signature timestamp is more than 5 minutes away from )"
                            R"(the server's clock"})");
    }
    // The check before the body reads the same window.
    Call call = MakeCall("GET", "/users/me", "");
    // Signed afresh, since Send made and signed a call of its own.
    SignCall(call, c.timestamp);
    EXPECT_EQ(router_.CheckHeaders(call).has_value(), c.status == 200);
  }

  // The same proof ages out as the clock moves on.
  Call call = MakeCall("GET", "/users/me", "");
  SignCall(call, now);
  // The platform counts in whole seconds: 300,999 ms on, the signature is still 300 seconds old
  // and good. One more millisecond makes it 301, and it is refused.
  clock_->Advance(300'999);
  EXPECT_TRUE(platform_->Authenticate(call));
  clock_->Advance(1);
  EXPECT_FALSE(platform_->Authenticate(call));
}

TEST_F(PlatformTest, AuditEntriesAndRowsCarryThePlatformsTime) {
  // 3,723,000 ms is 3,723 seconds, or 3,600 + 120 + 3, which takes noon to 13:02:03.
  clock_->Set(kStartMs + 3'723'000);  // 01:02:03 later
  Api("POST", Queue(), R"({"name":"q"})");
  output::Value queue = Api("GET", Queue("/q"));
  EXPECT_EQ(queue.GetString("created_at"), "2024-05-01T13:02:03Z");

  // The highest id is the newest entry, here the one written by the queue's creation. Reading the
  // queue afterwards must not have added another.
  auto audit = platform_->db().Select(
      "SELECT operation, created_at FROM audit_log ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(audit && !audit->empty());
  EXPECT_EQ(output::WriteCompact((*audit)[0]),
            R"({"created_at":"2024-05-01T13:02:03Z","operation":"create_queue"})");

  Call system;  // no signed-in user: a platform change
  clock_->Advance(1000);
  // The empty project id is stored as NULL, while the absent user's name is stored as an empty
  // string.
  ASSERT_TRUE(platform_->Audit(system, "", "sweep", "platform", "-", "nothing"));
  auto last = platform_->db().SelectOne(
      "SELECT project_id, actor_name, created_at FROM audit_log ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(last && *last);
  // One second after the first entry, so 13:02:04: the time is read at each entry and not kept
  // from an earlier one.
  EXPECT_EQ(output::WriteCompact(output::Value(std::move(**last))),
            R"({"actor_name":"","created_at":"2024-05-01T13:02:04Z","project_id":null})");
}

TEST_F(PlatformTest, QueueLocksAndDelaysRunOnThePlatformsClock) {
  // One second is the lock a receive takes when its body names no other.
  Api("POST", Queue(), R"({"name":"q","visibility_seconds":1})");
  std::string id = Api("POST", Queue("/q/messages"), R"({"payload":"work"})").GetString("id");
  // The first delivery counts as attempt 1. Each later receive of the same message adds one, which
  // is how the steps below tell a new delivery.
  EXPECT_EQ(Receive()["attempts"], output::Value(1.0));

  // The lock holds to its last millisecond.
  clock_->Advance(999);
  // 999 ms into a lock of 1,000 the message is still held, so the receive finds nothing.
  EXPECT_TRUE(Receive().is_null());
  clock_->Advance(1);
  // At 1,000 ms the lock has run out and the same message comes back. This receive asks for 30
  // seconds instead of the queue's one.
  output::Value again = Receive(R"({"visibility_seconds":30})");
  EXPECT_EQ(again.GetString("id"), id);
  EXPECT_EQ(again["attempts"], output::Value(2.0));
  EXPECT_EQ(again.GetString("last_error"), "not acknowledged within the visibility time-out");

  // A longer lock for one receive outlasts the queue's second.
  clock_->Advance(29'999);
  // 29,999 ms into the 30-second lock. The queue's own second passed long ago and must not free
  // the message.
  EXPECT_TRUE(Receive().is_null());
  EXPECT_EQ(Counts(), "0 1 0 0");
  clock_->Advance(1);
  // Counted before another receive: a message whose lock has run out shows as pending without
  // anyone having to fetch it first.
  EXPECT_EQ(Counts(), "1 0 0 0");

  // A late ack finds the lock gone.
  EXPECT_EQ(Receive()["attempts"], output::Value(3.0));
  // The third receive named no time, so the queue's one second applies again and is over exactly
  // now.
  clock_->Advance(1000);
  Reply late = Send("POST", Queue("/q/messages/" + id + "/ack"), "", platform_->Now());
  // The refused ack must leave the message in the queue: it is pending below, not done.
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(Counts(), "1 0 0 0");

  // A delayed message waits exactly its delay.
  Api("DELETE", Queue("/q/messages/" + id));
  // The first message is deleted beforehand, or the receives below could get it instead of this
  // one.
  std::string soon =
      Api("POST", Queue("/q/messages"), R"({"payload":"soon","delay_seconds":2})").GetString("id");
  // 1,999 ms of a 2,000 ms delay: the message exists but cannot be received yet.
  clock_->Advance(1999);
  EXPECT_TRUE(Receive().is_null());
  clock_->Advance(1);
  EXPECT_EQ(Receive().GetString("id"), soon);
}

// Two keys are set at 12:00:00, one for three seconds and one for a single second. Expiry is
// checked on a read, in the listing and on an increment.
TEST_F(PlatformTest, KeysLiveExactlyTheirTimeToLive) {
  const std::string kv = "/projects/" + project_ + "/kv/";
  Api("PUT", kv + "session", R"({"value":"s1","ttl_seconds":3})");
  Api("PUT", kv + "n", R"({"value":"5","ttl_seconds":1})");
  EXPECT_EQ(Api("GET", kv + "session").GetString("expires_at"), "2024-05-01T12:00:03Z");

  clock_->Advance(2999);
  EXPECT_EQ(Api("GET", kv + "session").GetString("value"), "s1");
  clock_->Advance(1);
  // Goes through Send, since Api would fail the test on a 404.
  EXPECT_EQ(Send("GET", kv + "session", "", platform_->Now()).status, 404);
  // The listing has to leave out the expired key as well, not just the direct read.
  output::Value listed = Api("GET", "/projects/" + project_ + "/kv");
  EXPECT_EQ(output::WriteCompact(listed).find("session"), std::string::npos)
      << output::WriteCompact(listed);

  // An expired counter starts again from zero, and keeps no time-to-live.
  EXPECT_EQ(Api("POST", kv + "n/incr", R"({"by":1})")["value"], output::Value(1.0));
  // A day later the value is still there: the increment did not take over the old one-second
  // limit.
  clock_->Advance(86'400'000);
  EXPECT_EQ(Api("GET", kv + "n").GetString("value"), "1");
}

// Handlers that may take a while run on the workers; one that reads the
// tunnel hub must not.
TEST(PlatformRoutes, SlowRoutesRunOnTheWorkersAndTunnelReadersDoNot) {
  testing::TempDir dir;
  auto platform = Platform::Open(dir.path());
  ASSERT_TRUE(platform) << platform.error().message;
  Router router;
  // No Migrate here: Inspect finds a route without running its handler, so the tables are not
  // needed.
  RegisterAll(router, **platform);
  dashboard::Dashboard dashboard;
  dashboard::RegisterDashboard(router, **platform, dashboard);

  struct Case {
    const char* method;
    const char* target;
    bool on_workers;
  };
  // Placement depends on the method as well as the path: a PUT of files/a.txt runs on the workers,
  // a GET of it does not. A new slow route needs a row here as well as its worker setting.
  const Case cases[] = {
      {"GET", "/projects/p1/kv", true},
      {"GET", "/projects/p1/kv/a/b", true},
      {"PUT", "/projects/p1/kv/a", true},
      {"POST", "/projects/p1/kv/a/incr", true},
      {"DELETE", "/projects/p1/kv/a", true},
      {"POST", "/projects/p1/db/query", true},
      {"POST", "/projects/p1/db/execute", true},
      {"POST", "/projects/p1/files/a.txt", true},
      {"PUT", "/projects/p1/files/a.txt", true},
      {"PUT", "/projects/p1/repo/files/a.txt", true},
      {"POST", "/projects/p1/registry/push", true},
      {"GET", "/", true},
      {"GET", "/_dashboard/mail", true},
      {"GET", "/_dashboard/mail/message", true},
      {"GET", "/_dashboard/audit", true},
      {"GET", "/_dashboard/projects/p1", true},
      {"GET", "/_dashboard/projects/p1/kv", true},
      {"GET", "/_dashboard/projects/p1/sql", true},
      {"GET", "/_dashboard/projects/p1/sql/table", true},
      {"GET", "/_dashboard/projects/p1/files", true},
      {"GET", "/_dashboard/projects/p1/file", true},
      {"GET", "/_dashboard/projects/p1/image", true},
      {"GET", "/_dashboard/projects/p1/queues", true},
      {"GET", "/_dashboard/projects/p1/queue", true},
      {"GET", "/_dashboard/projects/p1/cron", true},
      {"GET", "/_dashboard/projects/p1/cron/job", true},
      {"GET", "/health", false},
      {"GET", "/projects/p1/db", false},
      {"GET", "/projects/p1/files/a.txt", false},
      {"GET", "/projects/p1/tunnels", false},
      {"GET", "/t/p1/web/a", false},
      {"GET", "/_dashboard/projects/p1/tunnels", false},
      {"GET", "/_dashboard/style.css", false},
      {"GET", "/_dashboard/nowhere", false},
  };
  for (const Case& c : cases) {
    Call call;
    call.method = c.method;
    call.target = c.target;
    ASSERT_TRUE(ParseTarget(call)) << c.target;
    RouteInfo info = router.Inspect(call);
    // Checked for the false rows too, so that each of them speaks of a route that matched and not
    // of a missing one. Even /_dashboard/nowhere is expected to match.
    EXPECT_TRUE(info.found) << c.method << " " << c.target;
    EXPECT_EQ(info.on_workers, c.on_workers) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace zori::local
