/*
 * Runs the `kv` commands against a scripted platform and checks query strings, request bodies and
 * how values and tables are rendered. Login() makes proj1 the active project, which --project
 * overrides, and each command builds its path below that project. Error statuses split the
 * commands in two: `set` prints the answer's body on stdout, while `list`, `get`, `incr` and
 * `delete` report an HTTP line on stderr. Numbers follow a general floating-point format, so large
 * ones turn to exponents.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class KvTest : public E2eTest {};

TEST_F(KvTest, ListSendsLimitAlwaysAndPrefixWhenGiven) {
  client::Credentials creds = Login();
  platform_.On("GET", "/projects/proj1/kv", Reply::Json(200, R"({"entries":[]})"));
  struct Case {
    std::vector<std::string> flags;
    std::string query;
  };
  // The limit defaults to 1000 and is passed on even when zero or negative. An empty prefix is
  // left out like a missing one. Values are form-encoded, so "a b&c" becomes a+b%26c, and limit
  // precedes prefix though the flags came the other way round.
  const std::vector<Case> cases = {
      {{}, "limit=1000"},
      {{"--prefix", "a b&c", "-n", "5"}, "limit=5&prefix=a+b%26c"},
      {{"--limit", "0"}, "limit=0"},
      {{"--limit=-2", "--prefix", ""}, "limit=-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Forgets the previous run's request so that Single() holds; the answer set above the loop
    // must remain.
    platform_.Clear();
    std::vector<std::string> args = {"kv", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.path, "/projects/proj1/kv");
    EXPECT_EQ(req.raw_query, c.query);
    // The query from the parameter map is not part of the signed path.
    EXPECT_TRUE(Signed(req, "/projects/proj1/kv", creds.PublicKey));
  }
}

TEST_F(KvTest, ListPrintsObjectEntriesAsATable) {
  Login();
  // "junk" and 7 are not objects and get no row. The second object lacks expires_at, which must
  // look the same as the explicit null in the first.
  platform_.On("GET", "/projects/proj1/kv",
               Reply::Json(200, R"({"entries":[)"
                                R"({"key":"session:1","size_bytes":1048576,"expires_at":null,)"
                                R"("updated_at":"2024-05-01"},"junk",7,)"
                                R"({"key":"b","size_bytes":12,"updated_at":"x"}]})"));
  RunResult r = Run({"kv", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Columns are as wide as their longest cell and two spaces apart, and the last one is padded
  // too: x is followed by nine spaces to match UPDATED_AT. The size 1048576 prints as
  // 1.048576e+06, while 12 stays plain.
  EXPECT_EQ(r.out,
            "KEY        SIZE_BYTES    EXPIRES_AT  UPDATED_AT\n"
            "---------  ------------  ----------  ----------\n"
            "session:1  1.048576e+06  <nil>       2024-05-01\n"
            "b          12            <nil>       x         \n");
}

TEST_F(KvTest, ListWithoutEntriesPrintsNoKeys) {
  Login();
  // Two different messages: "(no keys)" when entries is missing, empty or not an array, or the
  // body is not JSON; "(no results)" when the array has elements but none of them is an object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "(no keys)\n"},
      {R"({"entries":{"a":1}})", "(no keys)\n"},
      {R"({"entries":[]})", "(no keys)\n"},
      {"not json", "(no keys)\n"},
      {R"({"entries":[1,"x",null]})", "(no results)\n"},
  };
  for (const auto& [body, out] : cases) {
    SCOPED_TRACE(body);
    platform_.On("GET", "/projects/proj1/kv", Reply::Json(200, body));
    RunResult r = Run({"kv", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }
}

TEST_F(KvTest, ListRejectsPositionalArguments) {
  Login();
  RunResult r = Run({"kv", "list", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: unknown command \"extra\" for \"zori kv list\"\nUsage:", 0), 0u)
      << r.err;
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(KvTest, GetPrintsTextValuesAndOtherwiseTheBody) {
  Login();
  // A string value is printed bare, with its newline and angle brackets unescaped. For a number,
  // null, a missing value or a body that is not JSON, the body is printed unindented instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"value":"42"})", "42\n"},
      {R"({"value":"line1\nline2 <b>"})", "line1\nline2 <b>\n"},
      {R"({"value":42})", "{\"value\":42}\n"},
      {R"({"value":null})", "{\"value\":null}\n"},
      {R"({"other":"x"})", "{\"other\":\"x\"}\n"},
      {"plain", "plain\n"},
  };
  for (const auto& [body, out] : cases) {
    SCOPED_TRACE(body);
    platform_.On("GET", "/projects/proj1/kv/k", Reply::Json(200, body));
    RunResult r = Run({"kv", "get", "k"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }
}

TEST_F(KvTest, SetSendsTheValueAsTextAndTtlOnlyWhenPositive) {
  Login();
  platform_.On("PUT", "/projects/p2/kv/k", Reply::Json(200, R"({"key":"k","ok":true})"));
  struct Case {
    std::vector<std::string> flags;
    std::string body;
  };
  // The value 5 travels as a string, not a number. A ttl of zero or below is dropped silently
  // rather than sent or refused.
  const std::vector<Case> cases = {
      {{}, R"({"value":"5"})"},
      {{"--ttl", "60"}, R"({"ttl_seconds":60,"value":"5"})"},
      {{"--ttl", "0"}, R"({"value":"5"})"},
      {{"--ttl=-3"}, R"({"value":"5"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    platform_.Clear();
    std::vector<std::string> args = {"kv", "set", "k", "5", "--project", "p2"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"key\": \"k\",\n  \"ok\": true\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.body, c.body);
  }

  platform_.Clear();
  // A value that looks like JSON is not embedded as an object; it is quoted and escaped as text.
  RunResult r = Run({"kv", "set", "k", R"({"a":1})", "--project", "p2"});
  EXPECT_EQ(platform_.Single().body, R"({"value":"{\"a\":1}"})");
}

TEST_F(KvTest, SetErrorStatusPrintsTheBodyAndExitsOne) {
  Login();
  platform_.On("PUT", "/projects/proj1/kv/k", Reply::Json(413, R"({"error":"too big"})"));
  RunResult r = Run({"kv", "set", "k", "v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"too big\"\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(KvTest, IncrSendsByAndRendersTheNewValue) {
  Login();
  struct Case {
    std::vector<std::string> flags;
    std::string body;
    std::string answer;
    std::string out;
  };
  // Unlike the ttl of `set`, the step is sent even when it is zero, and defaults to 1. 1000000
  // prints as 1e+06, while 999999 still fits in six digits. A null value prints as <nil>, and an
  // answer without a value key is printed as its body.
  const std::vector<Case> cases = {
      {{}, R"({"by":1})", R"({"value":7})", "7\n"},
      {{"--by", "-3"}, R"({"by":-3})", R"({"value":1000000})", "1e+06\n"},
      {{"--by", "0"}, R"({"by":0})", R"({"value":999999})", "999999\n"},
      {{}, R"({"by":1})", R"({"value":null})", "<nil>\n"},
      {{}, R"({"by":1})", R"({"value":"x"})", "x\n"},
      {{}, R"({"by":1})", R"({"count":3})", "{\"count\":3}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    platform_.Clear();
    // Set inside the loop because each case needs its own answer.
    platform_.On("POST", "/projects/proj1/kv/hits/incr", Reply::Json(200, c.answer));
    std::vector<std::string> args = {"kv", "incr", "hits"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(platform_.Single().body, c.body);
  }
}

TEST_F(KvTest, DeletePrintsDeletedOnlyOnSuccess) {
  Login();
  platform_.On("DELETE", "/projects/proj1/kv/k", Reply{204, "", {}});
  RunResult r = Run({"kv", "delete", "k"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.HasHeader("Content-Type"));

  // Replaces the 204 for the same path, so the second run sees a failure and must not print
  // "deleted".
  platform_.On("DELETE", "/projects/proj1/kv/k", Reply::Json(404, R"({"error":"no such key"})"));
  r = Run({"kv", "delete", "k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 404: {\"error\":\"no such key\"}\n");
}

TEST_F(KvTest, CheckedCommandsReportErrorStatusOnStderr) {
  Login();
  platform_.Default([](const RecordedRequest&) { return Reply::Text(500, "down"); });
  // `set` is absent because it prints error bodies on stdout.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"kv", "list"}, {"kv", "get", "k"}, {"kv", "incr", "k"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "HTTP 500: down\n");
  }
}

TEST_F(KvTest, NoProjectStopsBeforeSending) {
  // The environment supplies a base URL but no project, and without Login() there is no stored one
  // either, so the project check is what stops each command.
  env_["ZORI_BASE_URL"] = platform_.base_url();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"kv", "list"},
                                             {"kv", "get", "k"},
                                             {"kv", "set", "k", "v"},
                                             {"kv", "incr", "k"},
                                             {"kv", "delete", "k"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no active project; use --project <id> or run: zori project use <id>\n");
  }
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(KvTest, ProjectFlagWorksBeforeTheGroup) {
  Login();
  platform_.On("GET", "/projects/p7/kv/k", Reply::Json(200, R"({"value":"v"})"));
  // The flag is accepted ahead of the group name and wins over proj1; a request to proj1 would
  // find no answer set here.
  RunResult r = Run({"--project", "p7", "kv", "get", "k"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "v\n");
}

}  // namespace
}  // namespace zori::testing
