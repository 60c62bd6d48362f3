#include <string>
#include <vector>

#include "support/e2e.h"

namespace zori::testing {
namespace {

class AgentTest : public E2eTest {};

std::vector<std::string> Cmd(std::initializer_list<std::string> words) {
  std::vector<std::string> args = {"agent"};
  args.insert(args.end(), words);
  return args;
}

TEST_F(AgentTest, CreateSendsNameTypeAndOnlyTheGivenFlags) {
  client::Credentials creds = Login();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;
  };
  const Case cases[] = {
      {"defaults", Cmd({"create", "bot"}), R"({"agent_type":"cursor","name":"bot"})"},
      {"every flag, skills split and trimmed",
       Cmd({"create", "bot", "--type", "claude", "--model", "m1", "--system-prompt", "Be brief",
            "--skills", " lint , fmt,,review ,"}),
       R"({"agent_type":"claude","model":"m1","name":"bot","skills":["lint","fmt","review"],)"
       R"("system_prompt":"Be brief"})"},
      {"emptied type and empty skills are left out",
       Cmd({"create", "bot", "--type", "", "--skills", ""}), R"({"name":"bot"})"},
      {"skills of commas only become an empty list", Cmd({"create", "bot", "--skills", " , "}),
       R"({"agent_type":"cursor","name":"bot","skills":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    platform_.On("POST", "/projects/proj1/agents", Reply::Json(201, R"({"name":"bot"})"));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"name\": \"bot\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, c.body);
    EXPECT_TRUE(Signed(req, "/projects/proj1/agents", creds.PublicKey));
  }
}

TEST_F(AgentTest, CommandsThatStopWithoutProjectSendNothing) {
  Login("alice", "");
  const std::vector<std::string> stopping[] = {
      Cmd({"create", "bot"}), Cmd({"list"}),           Cmd({"update", "bot", "--model", "m"}),
      Cmd({"skills"}),        Cmd({"skills", "lint"}), Cmd({"run", "bot", "task"}),
      Cmd({"update", "bot"}),
  };
  for (const auto& args : stopping) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no active project; use --project <id> or run: zori project use <id>\n");
  }
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(AgentTest, CommandsThatGoOnWithoutProjectSendAnEmptySegment) {
  Login("alice", "");
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string target;
  };
  const Case cases[] = {
      {Cmd({"get", "bot"}), "GET", "/projects//agents/bot"},
      {Cmd({"delete", "bot"}), "DELETE", "/projects//agents/bot"},
      {Cmd({"runs", "bot"}), "GET", "/projects//agents/bot/runs"},
      {Cmd({"logs", "bot", "r1"}), "GET", "/projects//agents/bot/runs/r1/logs"},
      {Cmd({"cancel", "bot", "r1"}), "POST", "/projects//agents/bot/runs/r1/cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    platform_.Clear();
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);  // the fake platform has no such route: 404
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, "");
  }
}

TEST_F(AgentTest, UpdateSendsModelAndWhateverWasGiven) {
  Login();
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string body;
  };
  const Case cases[] = {
      {"model", {"--model", "m2"}, R"({"model":"m2"})"},
      {"empty skills clear the list", {"--skills", ""}, R"({"skills":[]})"},
      {"empty prompt is sent", {"--system-prompt="}, R"({"system_prompt":""})"},
      {"all",
       {"--model", "m", "--system-prompt", "p", "--skills", "a,b"},
       R"({"model":"m","skills":["a","b"],"system_prompt":"p"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    platform_.On("PUT", "/projects/proj1/agents/bot", Reply::Json(200, R"({"ok":true})"));
    std::vector<std::string> args = Cmd({"update", "bot"});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    EXPECT_EQ(platform_.Single().body, c.body);
  }

  platform_.Clear();
  for (const auto& args : {Cmd({"update", "bot"}), Cmd({"update", "bot", "--model", ""})}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Nothing to update.\n");
  }
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(AgentTest, ListGetAndDelete) {
  Login();
  platform_.On("GET", "/projects/proj1/agents",
               Reply::Json(200, R"([{"name":"bot","agent_type":"cursor","model":"gpt",)"
                                R"("identity_username":"agent-bot","created_at":"2024","x":1}])"));
  RunResult r = Run(Cmd({"list", "extra"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME  AGENT_TYPE  MODEL  IDENTITY_USERNAME  CREATED_AT\n"
            "----  ----------  -----  -----------------  ----------\n"
            "bot   cursor      gpt    agent-bot          2024      \n");

  platform_.On("GET", "/projects/proj1/agents/bot", Reply::Json(200, R"({"name":"bot","b":2})"));
  r = Run(Cmd({"get", "bot"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"b\": 2,\n  \"name\": \"bot\"\n}\n");

  platform_.On("DELETE", "/projects/proj1/agents/bot", Reply{204, "", {}});
  r = Run(Cmd({"delete", "bot"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");

  platform_.On("GET", "/projects/proj1/agents", Reply::Text(401, "bad signature"));
  r = Run(Cmd({"list"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 401: bad signature\n");
}

TEST_F(AgentTest, SkillsListsObjectsOnlyOrShowsOneSkill) {
  Login();
  platform_.On(
      "GET", "/projects/proj1/skills",
      Reply::Json(200, R"({"skills":[{"name":"lint","source":"project","has_scripts":true},)"
                       R"("stray",3,{"name":"fmt","source":"builtin","has_scripts":false}]})"));
  RunResult r = Run(Cmd({"skills"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME  SOURCE   HAS_SCRIPTS\n"
            "----  -------  -----------\n"
            "lint  project  true       \n"
            "fmt   builtin  false      \n");

  platform_.On("GET", "/projects/proj1/skills/lint", Reply::Json(200, R"({"name":"lint"})"));
  r = Run(Cmd({"skills", "lint", "ignored"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"lint\"\n}\n");

  platform_.On("GET", "/projects/proj1/skills", Reply::Json(200, R"({"skills":[1]})"));
  r = Run(Cmd({"skills"}));
  EXPECT_EQ(r.out, "(no results)\n");

  platform_.On("GET", "/projects/proj1/skills", Reply::Json(200, R"({"other":[]})"));
  r = Run(Cmd({"skills"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(AgentTest, RunSendsTaskAndBranchOnlyWhenGiven) {
  Login();
  platform_.On("POST", "/projects/proj1/agents/bot/run", Reply::Json(202, R"({"id":"r1"})"));
  RunResult r = Run(Cmd({"run", "bot", "fix the tests"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"r1\"\n}\n");
  EXPECT_EQ(platform_.Single().body, R"({"task":"fix the tests"})");

  platform_.Clear();
  platform_.On("POST", "/projects/proj1/agents/bot/run", Reply::Json(202, R"({"id":"r2"})"));
  r = Run(Cmd({"run", "bot", "t", "--branch", "dev"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().body, R"({"branch":"dev","task":"t"})");

  r = Run(Cmd({"run", "bot"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: accepts 2 arg(s), received 1\n", 0), 0u) << r.err;
}

TEST_F(AgentTest, RunsFormatsDurations) {
  Login();
  platform_.On("GET", "/projects/proj1/agents/bot/runs", Reply::Json(200, R"([
    {"id":"r1","status":"done","started_at":"t0","finished_at":"t1","duration_seconds":59.9},
    {"id":"r2","status":"done","started_at":"t0","finished_at":"t1","duration_seconds":3600},
    {"id":"r3","status":"running","started_at":"t0"},
    {"id":"r4","status":"odd","duration_seconds":"12"}])"));
  RunResult r = Run(Cmd({"runs", "bot"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  STATUS   STARTED_AT  FINISHED_AT  DURATION\n"
            "--  -------  ----------  -----------  --------\n"
            "r1  done     t0          t1           59s     \n"
            "r2  done     t0          t1           1h 0m 0s\n"
            "r3  running  t0          <nil>                \n"
            "r4  odd      <nil>       <nil>                \n");

  // Clock skew can make a run look negative; huge values must not overflow.
  platform_.On("GET", "/projects/proj1/agents/odd/runs",
               Reply::Json(200, R"([{"id":"a","duration_seconds":-65.5},)"
                                R"({"id":"b","duration_seconds":1e300}])"));
  r = Run(Cmd({"runs", "odd"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-1m 5s"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2562047788015215h 30m 7s"), std::string::npos) << r.out;
}

TEST_F(AgentTest, LogsPrintStatusRuleAndText) {
  Login();
  const std::string rule(60, '-');
  platform_.On("GET", "/projects/proj1/agents/bot/runs/r1/logs",
               Reply::Json(200, R"({"status":"done","logs":"line 1\nline 2"})"));
  RunResult r = Run(Cmd({"logs", "bot", "r1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Status: done\n" + rule + "\nline 1\nline 2\n");

  platform_.On("GET", "/projects/proj1/agents/bot/runs/r2/logs",
               Reply::Json(200, R"({"status":3})"));
  r = Run(Cmd({"logs", "bot", "r2"}));
  EXPECT_EQ(r.out, "Status: 3\n" + rule + "\n");

  platform_.On("GET", "/projects/proj1/agents/bot/runs/r3/logs", Reply::Json(200, R"({"logs":7})"));
  r = Run(Cmd({"logs", "bot", "r3"}));
  EXPECT_EQ(r.out, "Status: <nil>\n" + rule + "\n");

  platform_.On("GET", "/projects/proj1/agents/bot/runs/r4/logs", Reply::Text(404, "no run"));
  r = Run(Cmd({"logs", "bot", "r4"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 404: no run\n");
}

TEST_F(AgentTest, CancelPostsWithoutBody) {
  Login();
  platform_.On("POST", "/projects/proj1/agents/bot/runs/r1/cancel",
               Reply::Json(200, R"({"status":"cancelled"})"));
  RunResult r = Run(Cmd({"cancel", "bot", "r1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"status\": \"cancelled\"\n}\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.HasHeader("Content-Type"));
}

}  // namespace
}  // namespace zori::testing
