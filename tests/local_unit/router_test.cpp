// The router in process: matching by path pattern and method, path
// parameters, the 404/405 answers, signed routes and request targets.

#include "local/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "output/json.h"

namespace zori::local {
namespace {

// A malformed target marks the test as failed but still returns the call, so the steps after it
// run on.
Call MakeCall(std::string method, std::string target) {
  Call call;
  call.method = std::move(method);
  call.target = std::move(target);
  EXPECT_TRUE(ParseTarget(call)) << call.target;
  return call;
}

// Gives an empty string when the body is not JSON, so a comparison with an expected message fails
// plainly.
std::string ErrorText(const Reply& reply) {
  auto parsed = output::ParseJSON(reply.body);
  return parsed ? parsed->GetString("error") : "";
}

// Each route answers with its own name and the parameters it saw.
Handler Named(std::string name) {
  // The name is copied into the handler, which outlives this function. Parameters come out in
  // order of name, not of place in the path: that is why the expected texts read "key=a
  // project=p1".
  return [name](Call& call) -> Result<Reply> {
    std::string text = name;
    for (const auto& [k, v] : call.params) text += " " + k + "=" + v;
    Reply reply;
    reply.body = text;
    return reply;
  };
}

// Sets up routes of each admission kind and an authenticator that accepts alice and counts its
// calls, so tests can also tell when no signature was checked.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.Add("GET", "/health", Named("health"), Admission::kPublic);
    router_.Add("GET", "/projects/{project}/kv", Named("kv-list"));
    router_.Add("PUT", "/projects/{project}/kv/{key...}", Named("kv-set"));
    router_.Add("GET", "/projects/{project}/kv/{key...}", Named("kv-get"));
    // Registered after the rest route on purpose: the first match wins, so /kv/fixed reaches
    // kv-get with key=fixed. Moving this line up would change the answer.
    router_.Add("GET", "/projects/{project}/kv/fixed", Named("never, the rest route came first"));
    router_.Add("*", "/t/{project}/{tunnel}/{path...}", Named("relay"), Admission::kRelay);
    // The one route here marked for the workers; the others keep the default, which the Inspect
    // test relies on.
    router_.Add("POST", "/projects/{project}/db/query", Named("db-query"), Admission::kSigned,
                RunsOn::kWorkers);
    router_.SetAuthenticator([this](const Call& call) -> Result<User> {
      // Counted before the decision, so refused calls count too.
      ++authentications_;
      if (call.Header("X-Username") != "alice") return Refuse(401, "invalid signature");
      return User{"usr_1", "alice", false};
    });
  }

  Reply Dispatch(const std::string& method, const std::string& target, bool signed_in = true) {
    Call call = MakeCall(method, target);
    // Lower case on purpose: the authenticator asks for X-Username and must find it all the same.
    if (signed_in) call.headers.emplace_back("x-username", "alice");
    return router_.Dispatch(call);
  }

  Router router_;
  int authentications_ = 0;
};

TEST_F(RouterTest, RoutesByPatternAndMethod) {
  struct Case {
    std::string method, target, reached;
  };
  // The relay rows use "*" and so accept even a made-up method such as BREW. An escaped slash, as
  // in a%2Fb, does not split a segment but arrives decoded in the key.
  const Case cases[] = {
      {"GET", "/health", "health"},
      {"GET", "/projects/p1/kv", "kv-list project=p1"},
      {"GET", "/projects/p1/kv/a", "kv-get key=a project=p1"},
      // The last parameter takes the rest of the path, slashes and empty
      // segments included; the others take exactly one decoded segment.
      {"PUT", "/projects/p1/kv/a/b//c", "kv-set key=a/b//c project=p1"},
      {"GET", "/projects/p%201/kv/a%2Fb", "kv-get key=a/b project=p 1"},
      {"GET", "/projects/p1/kv/fixed", "kv-get key=fixed project=p1"},
      {"GET", "/projects/p1/kv/", "kv-get key= project=p1"},
      {"DELETE", "/t/p1/web/x/y", "relay path=x/y project=p1 tunnel=web"},
      {"BREW", "/t/p1/web/", "relay path= project=p1 tunnel=web"},
  };
  // The reply's body names the handler and its parameters, so one comparison checks both the
  // choice of route and the decoding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply reply = Dispatch(c.method, c.target);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, c.reached);
  }
}

// A path that no pattern matches is a 404; one that matches under another method is a 405 with an
// Allow header. A trailing slash counts as a segment, so /health/ is not /health.
TEST_F(RouterTest, UnknownPathsAre404AndOtherMethods405) {
  struct Case {
    std::string method, target;
    int status;
    std::string error, allow;
  };
  const Case cases[] = {
      {"GET", "/nowhere", 404, "not found: GET /nowhere", ""},
      {"GET", "/projects/p1", 404, "not found: GET /projects/p1", ""},
      {"GET", "/projects/p1/kv/x/../..", 200, "", ""},  // a key, not a way out
      {"GET", "/health/", 404, "not found: GET /health/", ""},
      {"GET", "/t/p1/web", 404, "not found: GET /t/p1/web", ""},
      {"POST", "/health", 405, "method POST not allowed on /health", "GET"},
      {"DELETE", "/projects/p1/kv/k", 405, "method DELETE not allowed on /projects/p1/kv/k",
       "PUT, GET"},
      {"GET", "/projects/p1/db/query", 405, "method GET not allowed on /projects/p1/db/query",
       "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply reply = Dispatch(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The one row that succeeds has no error to compare. Dots are not resolved, so its key is the
    // literal x/../.. text.
    if (c.status == 200) continue;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(ErrorText(reply), c.error);
    // Stays empty when there is no such header, which is what the 404 rows expect. Several methods
    // are listed in the order of their routes, here "PUT, GET".
    std::string allow;
    for (const auto& [name, value] : reply.headers) {
      if (name == "Allow") allow = value;
    }
    EXPECT_EQ(allow, c.allow);
  }
  // Of the eight rows one reaches a signed route, so the count is 1; the 404 and 405 answers come
  // without a signature check.
  EXPECT_EQ(authentications_, 1) << "only a found signed route checks the signature";
}

// Covers a refusal passed through as given, a public route that needs no user, and the signed-in
// user reaching the handler.
TEST_F(RouterTest, SignedRoutesNeedTheAuthenticatorsYes) {
  Reply refused = Dispatch("GET", "/projects/p1/kv", /*signed_in=*/false);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(ErrorText(refused), "invalid signature");
  EXPECT_EQ(Dispatch("GET", "/health", /*signed_in=*/false).status, 200);

  User seen;
  // No admission is named, and the default is a signed route. The handler holds `seen` by
  // reference, so it may not be called after this test's body ends.
  router_.Add("GET", "/users/me", [&](Call& call) -> Result<Reply> {
    seen = call.Me();
    return Reply::NoContent();
  });
  EXPECT_EQ(Dispatch("GET", "/users/me").status, 204);
  // The name comes from the User that the authenticator returned, not from the request's header.
  EXPECT_EQ(seen.username, "alice");

  Router bare;  // nobody set an authenticator: signed routes are closed
  bare.Add("GET", "/x", Named("x"));
  Call call = MakeCall("GET", "/x");
  EXPECT_EQ(bare.Dispatch(call).status, 401);
  // The check before the body is closed in the same way when its hook is not set.
  EXPECT_EQ(bare.CheckHeaders(call).error().status, 401);
}

// A handler may fail in two ways, and both must end in a JSON answer: a returned refusal keeps its
// status, and a thrown exception becomes a 500 that carries its text.
TEST_F(RouterTest, HandlerFailuresBecomeErrorAnswers) {
  router_.Add(
      "GET", "/refuse", [](Call&) -> Result<Reply> { return Refuse(409, "taken"); },
      Admission::kPublic);
  router_.Add(
      "GET", "/throw", [](Call&) -> Result<Reply> { throw std::runtime_error("boom"); },
      Admission::kPublic);
  Reply refused = Dispatch("GET", "/refuse");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"taken"})");
  Reply thrown = Dispatch("GET", "/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(ErrorText(thrown), "internal error: boom");
}

TEST_F(RouterTest, InspectTellsTheServerAboutARouteBeforeItsBody) {
  // Inspect answers from the method and path alone; no body, header or user is needed.
  RouteInfo query = router_.Inspect(MakeCall("POST", "/projects/p1/db/query"));
  EXPECT_TRUE(query.found);
  EXPECT_EQ(query.admission, Admission::kSigned);
  EXPECT_TRUE(query.on_workers);
  RouteInfo relay = router_.Inspect(MakeCall("PATCH", "/t/p1/web/a"));
  EXPECT_TRUE(relay.found);
  EXPECT_EQ(relay.admission, Admission::kRelay);
  EXPECT_FALSE(relay.on_workers);
  EXPECT_EQ(router_.Inspect(MakeCall("GET", "/health")).admission, Admission::kPublic);
  // A known path with the wrong method counts as not found here. The difference between 404 and
  // 405 shows up in Dispatch.
  EXPECT_FALSE(router_.Inspect(MakeCall("POST", "/health")).found);
  EXPECT_FALSE(router_.Inspect(MakeCall("GET", "/nowhere")).found);
  // None of the calls above may have asked the authenticator, though one was to a signed route.
  EXPECT_EQ(authentications_, 0);
}

TEST(RequestTarget, SplitsAndDecodesPathAndQuery) {
  // Puts the awkward cases in one target: an escaped slash, a repeated name, a name without a
  // value, a value without a name and a trailing "&".
  Call call = MakeCall("GET", "/a%20b/c%2Fd?x=1&y=a+b%26c&x=2&flag&=v&");
  EXPECT_EQ(call.raw_path, "/a%20b/c%2Fd");
  // Once decoded, the escaped slash looks like a separator: raw_path has two segments, path seems
  // to have three. Code that must tell them apart has to use raw_path.
  EXPECT_EQ(call.path, "/a b/c/d");
  EXPECT_EQ(call.raw_query, "x=1&y=a+b%26c&x=2&flag&=v&");
  EXPECT_EQ(call.Query("x"), "2") << "the last of a repeated name";
  EXPECT_EQ(call.Query("y"), "a b&c");
  // A bare name counts as present with an empty value, so HasQuery is what tells it from a missing
  // one.
  EXPECT_TRUE(call.HasQuery("flag"));
  EXPECT_EQ(call.Query("flag"), "");
  EXPECT_FALSE(call.HasQuery("missing"));
  // The piece "=v" is kept as a pair whose name is empty.
  EXPECT_EQ(call.Query(""), "v");

  Call plus = MakeCall("GET", "/a+b");
  EXPECT_EQ(plus.path, "/a+b") << "'+' is a space in queries only";
  Call no_query = MakeCall("GET", "/x?");
  EXPECT_EQ(no_query.path, "/x");
  // A "?" with nothing after it must not yield a pair of two empty strings.
  EXPECT_TRUE(no_query.query_pairs.empty());
}

TEST(RequestTarget, RefusesMalformedEscapes) {
  // Covers an escape cut off after no digit and after one, and a wrong digit in either place, in
  // the path as well as in a query's name or value.
  for (const char* target : {"/a%", "/a%2", "/a%g0", "/a%0g", "/?%", "/?a=%2"}) {
    SCOPED_TRACE(target);
    Call call;
    call.method = "GET";
    call.target = target;
    EXPECT_FALSE(ParseTarget(call));
  }
}

// Every slash opens a segment, so "/a//b/" has four: a, an empty one, b and a last empty one.
// Routes rely on this to tell /health from /health/.
TEST(RequestTarget, SplitPathKeepsEmptySegments) {
  EXPECT_EQ(SplitPath("/"), (std::vector<std::string>{""}));
  EXPECT_EQ(SplitPath("/a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_TRUE(SplitPath("").empty());
  // A path without a leading slash gives no segments at all, unlike "/", which gives one empty
  // segment.
  EXPECT_TRUE(SplitPath("relative").empty());
}

TEST(RequestCall, HeadersAndBodies) {
  Call call;
  // The first of two equal names wins whatever its case, the opposite of Query, where the last one
  // does.
  call.headers = {{"Content-Type", "text/plain"}, {"content-type", "second"}};
  EXPECT_EQ(call.Header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(call.Header("Accept"), "");
  EXPECT_EQ(call.Param("none"), "");

  struct Case {
    std::string body;
    bool ok;
  };
  // An empty body counts as an object with no members, so calls without options need no body.
  // Null, arrays, strings and a second value after the first are refused.
  const Case cases[] = {{"", true},      {"{}", true}, {R"({"a":1})", true}, {"[]", false},
                        {"null", false}, {"{", false}, {"\"x\"", false},     {"{} {}", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    call.body = c.body;
    auto object = call.JsonObject();
    EXPECT_EQ(bool(object), c.ok);
    if (!object) {
      EXPECT_EQ(object.error().status, 400);
      EXPECT_EQ(object.error().message, "request body must be a JSON object");
    }
  }
}

// A number without a fraction is accepted even when stored as a double, so -2.0 gives -2. The
// value 1e19 is whole but above the int64 maximum of about 9.22e18, and a string of digits is not
// converted.
TEST(RequestCall, WholeNumbersFitAnInt64) {
  EXPECT_EQ(WholeNumber(output::Value(int64_t{5})), 5);
  EXPECT_EQ(WholeNumber(output::Value(-2.0)), -2);
  EXPECT_EQ(WholeNumber(output::Value(2.5)), std::nullopt);
  EXPECT_EQ(WholeNumber(output::Value(1e19)), std::nullopt);
  EXPECT_EQ(WholeNumber(output::Value("5")), std::nullopt);
  EXPECT_EQ(WholeNumber(output::Value()), std::nullopt);
}

}  // namespace
}  // namespace zori::local
