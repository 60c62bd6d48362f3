/*
 * Runs the cron subcommands against a test server and pins the exit status, the text on both
 * output streams and the request that reaches the server. A test registers replies with
 * platform_.On before Run, then reads the recorded request through platform_.Single or checks that
 * count is still zero. Login comes first and makes proj1 the active project unless the test passes
 * another. Table-driven tests walk a local Case array, with SCOPED_TRACE naming the failing case.
 * The table commands, list and runs, report an HTTP failure on stderr as status and body, while
 * get and delete print the error body on stdout.
 */
#include <string>
#include <vector>

#include "support/e2e.h"

namespace zori::testing {
namespace {

class CronTest : public E2eTest {};

TEST_F(CronTest, ListRewritesEnabledAndTargetColumns) {
  client::Credentials creds = Login();
  // The three jobs cover the rewriting rules. The JSON boolean true becomes yes, the string "true"
  // becomes no, and a missing field becomes <nil>. TARGET joins service and path with a space,
  // puts agent: before an agent name, and stays blank when the job has no target_type.
  platform_.On("GET", "/projects/proj1/cron", Reply::Json(200, R"([
    {"id":"j1","name":"nightly","schedule":"0 3 * * *","target_type":"service",
     "target_service":"web","target_path":"/jobs/run","enabled":true},
    {"id":"j2","name":"review","schedule":"*/5 * * * *","target_type":"agent",
     "target_agent":"bot","enabled":"true"},
    {"id":"j3","name":"odd","schedule":"@daily"}])"));
  RunResult r = Run({"cron", "list", "ignored", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A column is as wide as its longest cell, so "web /jobs/run" makes TARGET 13 wide. The last
  // column is padded too, which is why these lines end in spaces.
  EXPECT_EQ(r.out,
            "ID  NAME     SCHEDULE     TARGET         ENABLED\n"
            "--  -------  -----------  -------------  -------\n"
            "j1  nightly  0 3 * * *    web /jobs/run  yes    \n"
            "j2  review   */5 * * * *  agent:bot      no     \n"
            "j3  odd      @daily                      <nil>  \n");
  EXPECT_EQ(r.err, "");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.target, "/projects/proj1/cron");
  EXPECT_TRUE(Signed(req, "/projects/proj1/cron", creds.PublicKey));
}

TEST_F(CronTest, ListErrorsAndUnparsableAnswers) {
  Login();
  platform_.On("GET", "/projects/proj1/cron", Reply::Json(500, R"({"error":"down"})"));
  RunResult r = Run({"cron", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 500: {\"error\":\"down\"}\n");

  // Registering the same route again replaces the 500 reply. A 200 body that does not parse counts
  // as an empty list, so the command still exits 0.
  platform_.On("GET", "/projects/proj1/cron", Reply::Text(200, "not json"));
  r = Run({"cron", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(no results)\n");
}

// With an empty active project the request still goes out, with two slashes in a row in its path,
// and the server's answer decides the outcome.
TEST_F(CronTest, WithoutProjectRequestsGoOutWithAnEmptySegment) {
  Login("alice", "");
  platform_.On("GET", "/projects//cron/j1", Reply::Json(404, R"({"error":"no project"})"));
  RunResult r = Run({"cron", "get", "j1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"no project\"\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(platform_.Single().target, "/projects//cron/j1");
}

TEST_F(CronTest, ProjectFlagWinsOverTheActiveProject) {
  Login();
  // The reply is registered for the other project alone, so a request that still used proj1 would
  // not get this run_id.
  platform_.On("POST", "/projects/other/cron/j1/trigger", Reply::Json(200, R"({"run_id":"r1"})"));
  RunResult r = Run({"cron", "trigger", "j1", "--project", "other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"run_id\": \"r1\"\n}\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, "");
}

// Without --type, a third argument selects a service target even when --agent is present, and
// --agent without that argument selects an agent target. An explicit --type agent overrides the
// third argument. The match is case-sensitive: Agent with a capital is sent unchanged and takes
// the service branch.
TEST_F(CronTest, CreateBuildsTheBodyForEachTargetKind) {
  Login();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;
  };
  const Case cases[] = {
      {"service target from three arguments",
       {"nightly", "0 3 * * *", "web"},
       R"({"http_method":"GET","name":"nightly","schedule":"0 3 * * *","target_path":"/",)"
       R"("target_service":"web","target_type":"service"})"},
      {"service flags sent as typed",
       {"n", "@hourly", "web", "--path", "/hook", "--method", "post", "--body", "{\"a\":1}",
        "--agent", "ignored"},
       R"({"http_body":"{\"a\":1}","http_method":"post","name":"n","schedule":"@hourly",)"
       R"("target_path":"/hook","target_service":"web","target_type":"service"})"},
      {"agent inferred from --agent",
       {"n", "@daily", "--agent", "bot", "--task", "fix <it> & go"},
       R"({"agent_branch":"main","agent_task":"fix \u003cit\u003e \u0026 go","name":"n",)"
       R"("schedule":"@daily","target_agent":"bot","target_type":"agent"})"},
      {"explicit agent type ignores the third argument",
       {"n", "@daily", "web", "--type", "agent", "--agent", "bot", "--task", "t", "--branch",
        "dev"},
       R"({"agent_branch":"dev","agent_task":"t","name":"n","schedule":"@daily",)"
       R"("target_agent":"bot","target_type":"agent"})"},
      {"empty branch leaves agent_branch out",
       {"n", "@daily", "--agent", "bot", "--task", "t", "--branch", ""},
       R"({"agent_task":"t","name":"n","schedule":"@daily","target_agent":"bot",)"
       R"("target_type":"agent"})"},
      {"other type text is sent with a service target",
       {"n", "@daily", "web", "--type", "Agent", "--agent", "bot", "--task", "t"},
       R"({"http_method":"GET","name":"n","schedule":"@daily","target_path":"/",)"
       R"("target_service":"web","target_type":"Agent"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests of earlier cases would otherwise still be recorded when Single looks for this one.
    platform_.Clear();
    platform_.On("POST", "/projects/proj1/cron", Reply::Json(201, R"({"id":"j9"})"));
    std::vector<std::string> args = {"cron", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"id\": \"j9\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
}

// An agent target needs both --agent and --task, so bot without a task is refused, and a third
// argument does not rescue --type agent. An explicit --type service still needs the third
// argument.
TEST_F(CronTest, CreateRefusesAnIncompleteTargetWithoutSending) {
  Login();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"n", "@daily"},
       "Specify a service as a positional arg or use --type agent with --agent and --task\n"},
      {{"n", "@daily", "--agent", "bot"}, "--agent and --task are required when --type is agent\n"},
      {{"n", "@daily", "web", "--type", "agent", "--task", "t"},
       "--agent and --task are required when --type is agent\n"},
      {{"n", "@daily", "--type", "service"},
       "Service name is required as a positional argument for service target\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"cron", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing clears the server inside the loop, so this one check covers the four runs above.
  EXPECT_EQ(platform_.count(), 0u);

  RunResult r = Run({"cron", "create", "only-name"});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test. Whatever
  // follows the first line of the message is left open.
  EXPECT_EQ(r.err.rfind("Error: accepts between 2 and 3 arg(s), received 1\n", 0), 0u) << r.err;
}

// An empty --body becomes null, an empty --branch is sent as an empty string, and the two switches
// share the enabled key, where --disable wins if both are given.
TEST_F(CronTest, UpdateSendsOnlyWhatWasAskedFor) {
  Login();
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string body;
  };
  // No target_type is derived on update: --service api and --agent a travel together as
  // target_service and target_agent.
  const Case cases[] = {
      {"text flags by their keys",
       {"--name", "n2", "--schedule", "@weekly", "--service", "api", "--path", "/p", "--method",
        "PUT", "--agent", "a", "--task", "t"},
       R"({"agent_task":"t","http_method":"PUT","name":"n2","schedule":"@weekly",)"
       R"("target_agent":"a","target_path":"/p","target_service":"api"})"},
      {"empty --body clears it", {"--body", ""}, R"({"http_body":null})"},
      {"non-empty --body", {"--body", "x"}, R"({"http_body":"x"})"},
      {"empty --branch is sent", {"--branch="}, R"({"agent_branch":""})"},
      {"enable", {"--enable"}, R"({"enabled":true})"},
      {"disable", {"--disable"}, R"({"enabled":false})"},
      {"both switches disable", {"--enable", "--disable"}, R"({"enabled":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    platform_.On("PATCH", "/projects/proj1/cron/j1", Reply::Json(200, R"({"ok":true})"));
    std::vector<std::string> args = {"cron", "update", "j1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    EXPECT_EQ(platform_.Single().body, c.body);
  }
}

// An empty --method counts as not given, unlike an empty --body or --branch, and --enable=false
// does not act as --disable. Having nothing to send is no failure: the exit status is 0 although
// the message goes to stderr.
TEST_F(CronTest, UpdateWithNothingToChangeSendsNothing) {
  Login();
  // The element type is spelled out because nested braces alone would leave the loop no type to
  // deduce.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cron", "update", "j1"},
        std::vector<std::string>{"cron", "update", "j1", "--method", ""},
        std::vector<std::string>{"cron", "update", "j1", "--enable=false"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Nothing to update.\n");
  }
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(CronTest, DeletePrintsDoneAndErrorsPrintTheBody) {
  Login();
  // A 204 reply carries no JSON to print, so the command reports Done. instead.
  platform_.On("DELETE", "/projects/proj1/cron/j1", Reply{204, "", {}});
  RunResult r = Run({"cron", "delete", "j1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  EXPECT_EQ(platform_.Single().body, "");

  // No reply is registered for this id, so the server's fallback answers. Its wording is not set
  // here, hence the loose check for some text on stdout.
  r = Run({"cron", "delete", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(CronTest, RunsPrintsTheHistoryTable) {
  Login();
  // The two durations show the number format: 1500 stays as digits, but 2500000 prints as 2.5e+06.
  // Fields missing from a run show as <nil>.
  platform_.On("GET", "/projects/proj1/cron/j1/runs", Reply::Json(200, R"([
    {"id":"r1","status":"ok","duration_ms":1500,"started_at":"2024-01-01T00:00:00Z"},
    {"id":"r2","status":"failed","duration_ms":2500000,"error":"boom","agent_run_id":"ar9"}])"));
  RunResult r = Run({"cron", "runs", "j1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  STATUS  DURATION_MS  ERROR  AGENT_RUN_ID  STARTED_AT          \n"
            "--  ------  -----------  -----  ------------  --------------------\n"
            "r1  ok      1500         <nil>  <nil>         2024-01-01T00:00:00Z\n"
            "r2  failed  2.5e+06      boom   ar9           <nil>               \n");

  // This body is not valid JSON, and the error line repeats it unchanged.
  platform_.On("GET", "/projects/proj1/cron/j2/runs", Reply::Json(403, "forbidden"));
  r = Run({"cron", "runs", "j2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "HTTP 403: forbidden\n");
}

}  // namespace
}  // namespace zori::testing
