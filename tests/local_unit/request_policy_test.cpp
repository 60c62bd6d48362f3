// What the server decides from a request's head before reading its body:
// which hosts and pages it answers, who signed, how much body may come
// and whether there is room for it, with no socket involved.

#include "local/request_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output/json.h"

namespace zori::local {
namespace {

using Next = HeadDecision::Next;

// Gives routes something to hold; the decision is made before a handler would run.
Handler Ok() {
  return [](Call&) -> Result<Reply> { return Reply{}; };
}

// Each row sends one request head through DecideHead and states the outcome: refused, read into
// memory or spooled to a file. Rows that differ in one fact, such as a length of 1000 or 1001, pin
// the edge of a rule.
TEST(RequestPolicy, DecidesFromTheHeadAlone) {
  Router router;
  router.Add("GET", "/health", Ok(), Admission::kPublic);
  router.Add("POST", "/auth/register", Ok(), Admission::kPublic);
  router.Add("PUT", "/projects/{project}/kv/{key...}", Ok());
  router.Add("POST", "/projects/{project}/small", Ok());
  router.Add("*", "/t/{project}/{tunnel}/{rest...}", Ok(), Admission::kRelay);
  // A limit of the route's own, far under the 10000 that other signed routes get: 101 bytes are
  // refused here.
  ASSERT_TRUE(router.LimitBody("POST", "/projects/{project}/small", 100));
  // Stands in for the signature check with two different refusals, so a row can tell a missing
  // signer from an unknown one.
  router.SetHeaderCheck([](const Call& call) -> Result<User> {
    if (call.Header("X-Username").empty()) return Refuse(401, "missing signature headers");
    if (call.Header("X-Username") != "alice") return Refuse(401, "unknown user");
    return User{"usr_1", "alice", false};
  });
  ServerOptions options;
  // The limits all differ, so the number in a decision or refusal shows which one was applied. The
  // memory limit of 2000 lies below the signed 10000, leaving a range where a body is allowed but
  // goes to a file: 2001 bytes spool, 10001 are refused.
  options.allowed_hosts = {"dev.example"};
  options.body_limit = 10000;
  options.public_body_limit = 1000;
  options.relay_body_limit = 5000;
  options.memory_body_limit = 2000;

  const std::vector<std::pair<std::string, std::string>> alice = {{"Host", "127.0.0.1:9555"},
                                                                  {"X-Username", "alice"}};
  // Odd case, stray spaces and a charset must not keep this from counting as application/json.
  const std::vector<std::pair<std::string, std::string>> json = {
      {"Host", "localhost"}, {"Content-Type", " Application/JSON ; charset=utf-8"}};
  // The rows also fix which check comes first. An unknown signer on probation gets 401, not 503,
  // and a page posting to an unknown route gets 403, not 404. On probation a signed call goes
  // through and an unsigned registration does not.
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    // Empty means that no length was given, which is not the same as 0: a declared empty body
    // needs no content type, while a chunked one of unknown length does.
    std::optional<uint64_t> length;
    Next next;
    int status = 0;          // of a refusal
    std::string error = "";  // part of a refusal's message
    uint64_t limit = 0;      // of a body let in
    bool chunked = false;
    bool probation = false;
    // The default of 1,048,576 bytes is ample for the other rows. With a body of 500, room for 499
    // refuses with 503 and room for 500 lets it in; a spooled body of 3000 passes with no room at
    // all.
    uint64_t room = 1 << 20;  // in the body budget
  } cases[] = {
      {"host of another site",
       "GET",
       "/health",
       {{"Host", "evil.example"}},
       {},
       Next::kRefuse,
       421,
       "does not serve host evil.example"},
      {"allowed host",
       "GET",
       "/health",
       {{"Host", "DEV.example:80"}},
       {},
       Next::kMemory,
       0,
       "",
       1000},
      {"absolute target",
       "GET",
       "http://evil.example/health",
       {},
       {},
       Next::kRefuse,
       400,
       "malformed request target"},
      {"tunnel path on the API's host", "GET", "/t/prj_1/web/x", {}, {}, Next::kRefuse, 307},
      {"page posting to a signed route",
       "PUT",
       "/projects/p/kv/a",
       {{"X-Username", "alice"}, {"Origin", "http://evil.example"}},
       10,
       Next::kRefuse,
       403,
       "cross-origin requests are refused"},
      {"page posting to an unknown route",
       "POST",
       "/nowhere",
       {{"Origin", "null"}},
       {},
       Next::kRefuse,
       403},
      {"page reading health",
       "GET",
       "/health",
       {{"Origin", "http://a.example"}},
       {},
       Next::kMemory,
       0,
       "",
       1000},
      {"page posting through a tunnel",
       "POST",
       "/x",
       {{"Host", "web--prj_1.localhost"}, {"Origin", "http://a.example"}},
       10,
       Next::kMemory,
       0,
       "",
       5000},
      {"form to a public route",
       "POST",
       "/auth/register",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       10,
       Next::kRefuse,
       415,
       "must be application/json"},
      {"no type on a chunked public body",
       "POST",
       "/auth/register",
       {},
       {},
       Next::kRefuse,
       415,
       "",
       0,
       true},
      {"JSON to a public route", "POST", "/auth/register", json, 10, Next::kMemory, 0, "", 1000},
      {"empty body needs no type", "POST", "/auth/register", {}, 0, Next::kMemory, 0, "", 1000},
      {"text to a signed route",
       "PUT",
       "/projects/p/kv/a",
       {{"X-Username", "alice"}, {"Content-Type", "text/plain"}},
       10,
       Next::kMemory,
       0,
       "",
       10000},
      {"no signature headers",
       "PUT",
       "/projects/p/kv/a",
       {},
       10,
       Next::kRefuse,
       401,
       "missing signature headers"},
      {"unknown signer",
       "PUT",
       "/projects/p/kv/a",
       {{"X-Username", "mallory"}},
       10,
       Next::kRefuse,
       401,
       "unknown user"},
      {"public body too large", "POST", "/auth/register", json, 1001, Next::kRefuse, 413,
       "at most 1000 bytes here"},
      {"signed body too large", "PUT", "/projects/p/kv/a", alice, 10001, Next::kRefuse, 413,
       "at most 10000 bytes here"},
      {"route's own limit", "POST", "/projects/p/small", alice, 101, Next::kRefuse, 413,
       "at most 100 bytes here"},
      {"relayed body too large",
       "PUT",
       "/x",
       {{"Host", "web--prj_1.localhost"}},
       5001,
       Next::kRefuse,
       413,
       "at most 5000 bytes here"},
      {"large body goes to a file", "PUT", "/projects/p/kv/a", alice, 2001, Next::kSpool, 0, "",
       10000},
      {"chunked body goes to a file",
       "PUT",
       "/projects/p/kv/a",
       alice,
       {},
       Next::kSpool,
       0,
       "",
       10000,
       true},
      {"budget spent", "PUT", "/projects/p/kv/a", alice, 500, Next::kRefuse, 503,
       "the server is busy", 0, false, false, 499},
      {"budget just enough", "PUT", "/projects/p/kv/a", alice, 500, Next::kMemory, 0, "", 10000,
       false, false, 500},
      {"spooled body needs no budget", "PUT", "/projects/p/kv/a", alice, 3000, Next::kSpool, 0, "",
       10000, false, false, 0},
      {"unsigned on probation", "POST", "/auth/register", json, 10, Next::kRefuse, 503,
       "too many connections from 10.0.0.7 that have not signed a request", 0, false, true},
      {"unknown signer on probation",
       "PUT",
       "/projects/p/kv/a",
       {{"X-Username", "mallory"}},
       10,
       Next::kRefuse,
       401,
       "",
       0,
       false,
       true},
      {"signed on probation", "PUT", "/projects/p/kv/a", alice, 10, Next::kMemory, 0, "", 10000,
       false, true},
      {"health on probation", "GET", "/health", {}, {}, Next::kMemory, 0, "", 1000, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh call for each row, since DecideHead may rewrite the one it is given.
    Call call;
    call.method = c.method;
    call.target = c.target;
    call.headers = c.headers;
    HeadFacts facts;
    facts.content_length = c.length;
    facts.chunked = c.chunked;
    facts.probation = c.probation;
    // Appears in the message that refuses an unsigned request on probation.
    facts.address = "10.0.0.7";
    facts.memory_room = c.room;
    HeadDecision decision = DecideHead(router, options, "127.0.0.1", facts, call);
    EXPECT_EQ(decision.next, c.next);
    if (c.next == Next::kRefuse) {
      EXPECT_EQ(decision.refusal.status, c.status);
      auto body = output::ParseJSON(decision.refusal.body);
      // A refusal without a JSON object gives an empty text. That still satisfies rows that expect
      // no particular message, such as the 307, because an empty string is found in any text.
      std::string error = body && body->is_object() ? body->GetString("error") : "";
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // The fields below describe a request that was let in, so a refused row ends here.
      continue;
    }
    // The limit is the one for the route's kind, not the request's length: a body of 10 to a
    // signed route reports 10000.
    EXPECT_EQ(decision.limit, c.limit);
    EXPECT_TRUE(decision.info.found);
    bool signed_route = decision.info.admission == Admission::kSigned;
    EXPECT_EQ(decision.signed_head, signed_route);
    // Work is keyed by the user's id, not the name: alice signs and the key says usr_1. Public and
    // relayed requests get an empty key.
    EXPECT_EQ(decision.work_key, signed_route ? "user usr_1" : "");
    // /health closes a connection on probation after its answer.
    EXPECT_EQ(decision.close, c.probation && !signed_route);
  }
}

// The decision routes and parses the call it is given: the handler later
// sees the target as routed to its origin.
TEST(RequestPolicy, LeavesTheCallRoutedToItsOrigin) {
  Router router;
  router.Add("*", "/t/{project}/{tunnel}/{rest...}", Ok(), Admission::kRelay);
  Call call;
  call.method = "GET";
  // The escaped space and the query show which fields are decoded and which are passed on as sent.
  call.target = "/a%20b?x=1";
  // The host's first label joins tunnel and project with two dashes: web--prj_1 is tunnel web of
  // project prj_1. The port plays no part.
  call.headers = {{"Host", "web--prj_1.localhost:9555"}};
  HeadDecision decision = DecideHead(router, ServerOptions{}, "127.0.0.1", HeadFacts{}, call);
  EXPECT_EQ(decision.next, Next::kMemory);
  EXPECT_EQ(decision.info.admission, Admission::kRelay);
  // The target gains the /t/prj_1/web prefix and keeps its %20, while path holds the decoded
  // space. A handler that forwards the request needs the first, and route matching works on the
  // second.
  EXPECT_EQ(call.target, "/t/prj_1/web/a%20b?x=1");
  EXPECT_EQ(call.path, "/t/prj_1/web/a b");
  EXPECT_EQ(call.raw_query, "x=1");
}

}  // namespace
}  // namespace zori::local
