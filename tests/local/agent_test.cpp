// Agents against the real local platform: configurations stored for real,
// skills read from the project's _skills/ files, and runs recorded but
// answered as not run, since no AI model exists on this machine.

#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

// Starts each test with alice registered; a call that names no profile then acts as her.
class AgentTest : public LocalTest {
 protected:
  void SetUp() override { Register("alice"); }

  static std::string Line(const std::string& text, size_t n) {
    size_t start = 0;
    for (size_t i = 0; i < n && start != std::string::npos; ++i) {
      start = text.find('\n', start);
      if (start != std::string::npos) ++start;
    }
    // Must come before substr, which throws when its start is npos.
    if (start == std::string::npos) return "";
    // On a last line without a newline find gives npos; the count is then still longer than what
    // is left, and substr stops at the end of the text.
    return text.substr(start, text.find('\n', start) - start);
  }
};

TEST_F(AgentTest, ConfigurationIsStoredChangedAndSurvivesARestart) {
  // The skills argument has stray blanks, an empty entry and a trailing comma, and must still come
  // out as lint and test. No --type is given, so the cursor expected below is the default.
  output::Value created = Json({"agent", "create", "helper", "--model", "big-1", "--skills",
                                " lint , ,test,", "--system-prompt", "Be brief."});
  EXPECT_EQ(created.GetString("name"), "helper");
  EXPECT_EQ(created.GetString("agent_type"), "cursor");
  EXPECT_EQ(created.GetString("model"), "big-1");
  EXPECT_EQ(created.GetString("system_prompt"), "Be brief.");
  EXPECT_EQ(created.GetString("identity_username"), "alice");
  EXPECT_EQ(created["skills"], output::Value(output::Array{"lint", "test"}));

  RunResult list = Ok({"agent", "list"});
  EXPECT_TRUE(Line(list.out, 0).starts_with("NAME    AGENT_TYPE  MODEL  IDENTITY_USERNAME  "))
      << list.out;
  // Cells are padded to the widest in their column plus two blanks: AGENT_TYPE has 10 characters,
  // so cursor is followed by 6 blanks.
  EXPECT_TRUE(Line(list.out, 2).starts_with("helper  cursor      big-1  alice   ")) << list.out;

  // Only what is given changes; an empty --skills clears the list.
  output::Value updated =
      Json({"agent", "update", "helper", "--skills", "", "--system-prompt", ""});
  EXPECT_EQ(updated["skills"], output::Value(output::Array{}));
  EXPECT_EQ(updated.GetString("system_prompt"), "");
  // The update did not mention the model, so it must keep its value, while the prompt given as ""
  // is emptied.
  EXPECT_EQ(updated.GetString("model"), "big-1");
  EXPECT_EQ(Json({"agent", "update", "helper", "--model", "small-2"}).GetString("model"),
            "small-2");

  // What is read after the restart has to come from storage and not from the memory of the running
  // server.
  Restart();
  output::Value got = Json({"agent", "get", "helper"});
  EXPECT_EQ(got.GetString("model"), "small-2");
  EXPECT_EQ(got["skills"], output::Value(output::Array{}));
  EXPECT_EQ(Json({"agent", "create", "other", "--type", "claude"}).GetString("agent_type"),
            "claude");

  RunResult audit = Ok({"audit", "list", "--resource-type", "agent"});
  EXPECT_NE(audit.out.find("create_agent"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("update_agent"), std::string::npos) << audit.out;

  output::Value deleted = Json({"agent", "delete", "helper"});
  EXPECT_EQ(deleted["deleted"], output::Value(true));
  RunResult gone = Zori({"agent", "get", "helper"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find("agent not found: helper"), std::string::npos) << gone.out;
}

TEST_F(AgentTest, RunsAreRecordedAndSayTheyWereNotRun) {
  Json({"agent", "create", "helper", "--model", "big-1"});
  output::Value run = Json({"agent", "run", "helper", "fix the build", "--branch", "feature/x"});
  std::string id = run.GetString("id");
  // rfind with position 0 looks at the start of the string only, so this is a prefix test: 0 on a
  // match, npos otherwise.
  EXPECT_EQ(id.rfind("run_", 0), 0u) << id;
  EXPECT_EQ(run.GetString("status"), "not_run_locally");
  EXPECT_NE(run.GetString("message").find("no AI model"), std::string::npos);
  EXPECT_EQ(run.GetString("task"), "fix the build");
  EXPECT_EQ(run.GetString("branch"), "feature/x");
  EXPECT_EQ(run.GetString("started_by"), "alice");
  EXPECT_TRUE(run["started_at"].is_string());
  // Without --branch the project's default branch is taken.
  std::string second = Json({"agent", "run", "helper", "write docs"}).GetString("id");

  Restart();
  RunResult runs = Ok({"agent", "runs", "helper"});
  // The gaps in the header pin the cell widths: ids of 20 characters plus two blanks put STATUS at
  // column 22, and not_run_locally, 15 characters, puts STARTED_AT 17 further on.
  EXPECT_TRUE(Line(runs.out, 0).starts_with("ID                    STATUS           STARTED_AT"))
      << runs.out;
  // Newest first, each having taken no time at all.
  EXPECT_TRUE(Line(runs.out, 2).starts_with(second + "  not_run_locally  ")) << runs.out;
  EXPECT_TRUE(Line(runs.out, 3).starts_with(id + "  not_run_locally  ")) << runs.out;
  // Z ends the start time and 0s is the next cell, so the duration is checked without knowing the
  // time of the run.
  EXPECT_NE(Line(runs.out, 3).find("Z  0s"), std::string::npos) << runs.out;

  RunResult logs = Ok({"agent", "logs", "helper", id});
  EXPECT_EQ(Line(logs.out, 0), "Status: not_run_locally");
  EXPECT_EQ(Line(logs.out, 1), std::string(60, '-'));
  // The agent was created without --type, so the log line must show the default, cursor, beside
  // the model that was given.
  EXPECT_NE(logs.out.find("run requested by alice: agent helper (cursor, model big-1) on branch "
                          "feature/x"),
            std::string::npos)
      << logs.out;
  EXPECT_NE(logs.out.find("not carried out"), std::string::npos) << logs.out;

  // Nothing is under way, so there is nothing to cancel.
  RunResult cancel = Zori({"agent", "cancel", "helper", id});
  EXPECT_EQ(cancel.status, 1);
  EXPECT_NE(cancel.out.find("only a queued or running run can be cancelled"), std::string::npos)
      << cancel.out;
  RunResult missing = Zori({"agent", "logs", "helper", "run_0000"});
  EXPECT_EQ(missing.status, 1);
  // This refusal is looked for on stderr, while those of agent get and agent cancel are looked for
  // on stdout.
  EXPECT_NE(missing.err.find("run not found: run_0000"), std::string::npos) << missing.err;

  RunResult audit = Ok({"audit", "list", "--operation", "run_agent"});
  EXPECT_NE(audit.out.find(id), std::string::npos) << audit.out;
  // Deleting the agent takes its runs along.
  EXPECT_EQ(Json({"agent", "delete", "helper"})["runs"], output::Value(2.0));
  // A new agent under the old name must start with an empty list; runs left behind and found by
  // name would show up here.
  Json({"agent", "create", "helper"});
  EXPECT_EQ(Ok({"agent", "runs", "helper"}).out, "(no results)\n");
}

TEST_F(AgentTest, SkillsAreTheFoldersUnderSkillsOfTheProjectFiles) {
  EXPECT_EQ(Ok({"agent", "skills"}).out, "(no results)\n");
  std::string local = home_ / "f.txt";
  WriteTextFile(local, "# Lint\nRun the linter.\n");
  // Four uploads, two skills: lint has only instructions, deploy has only a script, and the other
  // two files lie outside any skill folder, one directly in _skills/ and one under docs/.
  Ok({"file", "upload", local, "_skills/lint/SKILL.md"});
  Ok({"file", "upload", local, "_skills/deploy/scripts/go.sh"});
  Ok({"file", "upload", local, "_skills/README.md"});  // beside the skills, not one
  Ok({"file", "upload", local, "docs/lint/SKILL.md"});

  RunResult table = Ok({"agent", "skills"});
  // Rows come sorted by name, since lint was uploaded first. The last column is padded as well, so
  // the blanks before each newline count.
  EXPECT_EQ(table.out,
            "NAME    SOURCE   HAS_SCRIPTS\n"
            "------  -------  -----------\n"
            "deploy  project  true       \n"
            "lint    project  false      \n");
  output::Value lint = Json({"agent", "skills", "lint"});
  EXPECT_EQ(lint.GetString("instructions"), "# Lint\nRun the linter.\n");
  // File names are relative to the skill's own folder, without the _skills/lint/ in front.
  EXPECT_EQ(lint["files"], output::Value(output::Array{"SKILL.md"}));
  // deploy has no SKILL.md, which must read as null and not as empty instructions.
  EXPECT_TRUE(Json({"agent", "skills", "deploy"})["instructions"].is_null());
  RunResult missing = Zori({"agent", "skills", "nosuch"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("skill not found: nosuch"), std::string::npos) << missing.out;

  // This was deploy's only file, so the skill goes with it. The NAME column then shrinks to the 4
  // characters of lint, which is why the row below has two blanks after the name.
  Ok({"file", "delete", "_skills/deploy/scripts/go.sh"});
  EXPECT_EQ(Line(Ok({"agent", "skills"}).out, 2), "lint  project  false      ");
}

TEST_F(AgentTest, BadRequestsAreRefused) {
  Json({"agent", "create", "helper"});
  // One refused command line and a piece of the message it must give. The trace below reads
  // args[1] and args[2], so a new case needs at least three arguments.
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {{"agent", "create", "helper"}, "agent already exists: helper"},
           {{"agent", "create", "bad/name"}, "agent names are"},
           {{"agent", "create", "x", "--type", "robot"}, "agent_type must be cursor or claude"},
           {{"agent", "create", "x", "--skills", "ok,no way"}, "skill names are"},
           {{"agent", "create", "x", "--model", "a\nb"}, "model must not hold control"},
           {{"agent", "update", "nosuch", "--model", "m"}, "agent not found: nosuch"},
           {{"agent", "run", "helper", ""}, "task is required"},
           {{"agent", "run", "helper", "t", "--branch", "-x"}, "invalid branch name"},
           {{"agent", "run", "nosuch", "t"}, "agent not found: nosuch"},
       }) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = Zori(c.args);
    EXPECT_EQ(r.status, 1);
    // Both streams are searched together because commands differ in where they print a refusal.
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(Line(Ok({"agent", "list"}).out, 3), "");  // still only helper
  EXPECT_EQ(Ok({"agent", "runs", "helper"}).out, "(no results)\n");
}

TEST_F(AgentTest, AgentsBelongToTheirProject) {
  Json({"agent", "create", "helper"});
  std::string project = CredsField("default_project_id");
  Register("bob", "bob");
  // The first list spells out its type because the braced ones after it have none to deduce the
  // loop's element type from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"agent", "get", "helper", "--project", project},
        {"agent", "run", "helper", "t", "--project", project},
        {"agent", "delete", "helper", "--project", project}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Zori(args, "bob");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("project not found"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Ok({"agent", "list"}, "bob").out, "(no results)\n");
  // bob's delete was among the refused calls, so alice's agent must still be there.
  EXPECT_EQ(Json({"agent", "get", "helper"}).GetString("name"), "helper");
}

}  // namespace
}  // namespace zori::testing
