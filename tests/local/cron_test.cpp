// Cron jobs against the real local platform: stored jobs with their next
// run, changes that keep a job whole, and triggers of jobs whose service
// or agent does not run here, recorded as runs that say so.

#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

// The tests run cron commands through the helpers Json, Ok and Refused, then read the same jobs
// back with get, list or runs, so that stored state is checked as well as each command's own
// answer. SetUp registers alice, because a job belongs to a project of the account that creates
// it. The id from a create command ties the later steps of a test together. Where Restart stands
// in the middle of a test, what follows depends on what the server kept across the restart.
class CronTest : public LocalTest {
 protected:
  void SetUp() override { Register("alice"); }
};

TEST_F(CronTest, ServiceJobIsStoredWithItsNextRunAndChangedPieceByPiece) {
  output::Value job = Json({"cron", "create", "nightly", "0 3 * * *", "api", "--path", "/cleanup",
                            "--method", "post", "--body", R"({"all":true})"});
  std::string id = job.GetString("id");
  EXPECT_EQ(job.GetString("target_type"), "service");
  EXPECT_EQ(job.GetString("target_service"), "api");
  EXPECT_EQ(job.GetString("target_path"), "/cleanup");
  EXPECT_EQ(job.GetString("http_method"), "POST");
  EXPECT_EQ(job.GetString("http_body"), R"({"all":true})");
  EXPECT_EQ(job["enabled"], output::Value(true));
  // Only the time of day is compared, because the date depends on when the test runs. Minute 0 and
  // hour 3 of the schedule give 03:00 in UTC.
  EXPECT_TRUE(job.GetString("next_run_at").ends_with("T03:00:00Z")) << job.GetString("next_run_at");
  EXPECT_EQ(job["runs_on_schedule"], output::Value(true));
  // A field that belongs to the other kind of target is null, not an empty string.
  EXPECT_TRUE(job["target_agent"].is_null());

  Json({"cron", "create", "hourly", "@hourly", "api"});
  RunResult list = Ok({"cron", "list"});
  EXPECT_EQ(TableHeader(list.out), "ID NAME SCHEDULE TARGET ENABLED") << list.out;
  EXPECT_NE(list.out.find("api /cleanup"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("yes"), std::string::npos) << list.out;

  // A disabled job has no next run; the rest of it stays as it was.
  output::Value changed =
      Json({"cron", "update", id, "--schedule", "*/5 * * * MON-FRI", "--disable", "--body", ""});
  EXPECT_EQ(changed.GetString("schedule"), "*/5 * * * MON-FRI");
  EXPECT_EQ(changed["enabled"], output::Value(false));
  EXPECT_TRUE(changed["next_run_at"].is_null());
  // The empty --body clears the stored body to null. The path and method were not named in the
  // update, so they must survive it.
  EXPECT_TRUE(changed["http_body"].is_null());
  EXPECT_EQ(changed.GetString("target_path"), "/cleanup");
  EXPECT_EQ(changed.GetString("http_method"), "POST");

  Restart();
  output::Value again = Json({"cron", "update", id, "--enable", "--name", "weekdays"});
  EXPECT_EQ(again.GetString("name"), "weekdays");
  std::string next = again.GetString("next_run_at");
  // A size of 20 fits the form that ends in T03:15:00Z, where characters 14 and 15 are the
  // minutes: 15 % 5 is 0. The size is asserted first because substr throws when the string is
  // shorter than 14.
  ASSERT_EQ(next.size(), 20u) << next;
  EXPECT_EQ(std::stoi(next.substr(14, 2)) % 5, 0) << next;
  // The whole value is compared, so the answer to an update must be the same job that get reads,
  // field by field.
  EXPECT_EQ(Json({"cron", "get", id}), again);

  EXPECT_EQ(Json({"cron", "delete", id})["deleted"], output::Value(true));
  Refused({"cron", "get", id}, "cron job not found: " + id);
  // Deleting a second time is an error, not a silent success.
  Refused({"cron", "delete", id}, "cron job not found");
  EXPECT_EQ(Ok({"cron", "list"}).out.find("weekdays"), std::string::npos);
}

TEST_F(CronTest, AgentJobKeepsItsOwnKindOfTarget) {
  output::Value job = Json({"cron", "create", "review", "@daily", "--agent", "reviewer", "--task",
                            "Review yesterday's commits"});
  std::string id = job.GetString("id");
  EXPECT_EQ(job.GetString("target_type"), "agent");
  // No --branch was given, so main is the default.
  EXPECT_EQ(job.GetString("agent_branch"), "main");
  EXPECT_TRUE(job["target_service"].is_null());
  EXPECT_NE(Ok({"cron", "list"}).out.find("agent:reviewer"), std::string::npos);

  EXPECT_EQ(Json({"cron", "update", id, "--branch", "release/2.x"}).GetString("agent_branch"),
            "release/2.x");
  // An empty value does not clear every field: a body can be emptied, but an agent job must keep a
  // branch.
  Refused({"cron", "update", id, "--branch", ""}, "agent_branch");
  // Fields of the other kind are refused by name instead of being ignored, so an agent job cannot
  // end up with half a service target.
  Refused({"cron", "update", id, "--service", "api"},
          "target_service does not apply: the job's target type is agent");
  Refused({"cron", "update", id, "--body", "x"}, "http_body does not apply");
  // None of the refusals above changed anything.
  output::Value now = Json({"cron", "get", id});
  EXPECT_EQ(now.GetString("agent_branch"), "release/2.x");
  EXPECT_TRUE(now["target_service"].is_null());
}

TEST_F(CronTest, TriggerRecordsAnHonestRunInTheHistory) {
  std::string service =
      Json({"cron", "create", "ping", "* * * * *", "api", "--path", "/health"}).GetString("id");
  std::string agent =
      Json({"cron", "create", "bot", "0 0 1 * *", "--agent", "fixer", "--task", "fix"})
          .GetString("id");
  // A job that has never run has an empty history, which is a successful answer and not an error.
  EXPECT_EQ(Ok({"cron", "runs", service}).out, "(no results)\n");

  output::Value first = Json({"cron", "trigger", service});
  EXPECT_EQ(first.GetString("status"), "not_run_locally");
  // The job was created without --method, so GET in the message also shows the default.
  EXPECT_NE(first.GetString("error").find("GET /health on service api was not sent"),
            std::string::npos)
      << first.GetString("error");
  EXPECT_TRUE(first.GetString("id").starts_with("run_"));
  EXPECT_EQ(first["duration_ms"], output::Value(0.0));
  std::string second = Json({"cron", "trigger", service}).GetString("id");
  output::Value bot = Json({"cron", "trigger", agent});
  EXPECT_NE(bot.GetString("error").find("agent fixer on branch main was not started"),
            std::string::npos)
      << bot.GetString("error");

  Restart();
  RunResult runs = Ok({"cron", "runs", service});
  EXPECT_EQ(TableHeader(runs.out), "ID STATUS DURATION_MS ERROR AGENT_RUN_ID STARTED_AT")
      << runs.out;
  // Newest first; the agent's run is in its own history only.
  size_t at_second = runs.out.find(second);
  size_t at_first = runs.out.find(first.GetString("id"));
  // Both positions are asserted before they are compared. npos is the largest size_t, so a missing
  // first run would otherwise pass the less-than check.
  ASSERT_NE(at_second, std::string::npos) << runs.out;
  ASSERT_NE(at_first, std::string::npos) << runs.out;
  EXPECT_LT(at_second, at_first);
  EXPECT_EQ(runs.out.find(bot.GetString("id")), std::string::npos);
  output::Value job = Json({"cron", "get", service});
  // The job carries the status of its latest run as well, apart from the history.
  EXPECT_EQ(job.GetString("last_run_status"), "not_run_locally");
  EXPECT_NE(Ok({"audit", "list"}).out.find("trigger_cron_job"), std::string::npos);

  // Runs go with their job.
  Json({"cron", "delete", service});
  // Once the job is gone its history is an error, unlike the empty list of a job that has not run
  // yet.
  Refused({"cron", "runs", service}, "cron job not found");
}

TEST_F(CronTest, BadJobsAreRefusedWithTheReason) {
  // This job serves two cases below: its name makes a create collide, and its id takes the update
  // with a bad schedule.
  std::string id = Json({"cron", "create", "taken", "0 * * * *", "api"}).GetString("id");
  // Each case pairs a command with a piece of the expected message. The quotes in the first text
  // carry a backslash, so that message is matched in its escaped form. "0 0 31 2 *" has every
  // field in range and is still refused, because February has no day 31.
  for (const auto& [args, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"cron", "create", "j", "61 * * * *", "api"},
            "invalid schedule \\\"61 * * * *\\\": minute: 61 is out of range 0-59"},
           {{"cron", "create", "j", "* * *", "api"}, "5 fields"},
           {{"cron", "create", "j", "0 0 31 2 *", "api"}, "names no date that exists"},
           {{"cron", "create", "j", "* * * * FRI-MON", "api"}, "runs backwards"},
           {{"cron", "create", "j", "@daily", "api", "--method", "FETCH"}, "http_method must be"},
           {{"cron", "create", "j", "@daily", "api", "--path", "health"}, "target_path must start"},
           {{"cron", "create", "j", "@daily", "bad/name"}, "target_service must be"},
           {{"cron", "create", "j", "@daily", "api", "--type", "webhook"},
            "target_type must be service or agent"},
           {{"cron", "create", "j", "@daily", "--agent", "a", "--task", "t", "--branch", "-x"},
            "invalid branch name"},
           {{"cron", "create", "taken", "@daily", "api"}, "a cron job named taken already exists"},
           {{"cron", "update", id, "--schedule", "*/0 * * * *"}, "must be a number from 1 to 60"},
           {{"cron", "update", "cron_0000", "--enable"}, "cron job not found: cron_0000"},
           {{"cron", "trigger", "cron_0000"}, "cron job not found"},
       }) {
    Refused(args, text);
  }
  // The refused update left the old schedule in place.
  EXPECT_EQ(Json({"cron", "get", id}).GetString("schedule"), "0 * * * *");
}

TEST_F(CronTest, JobsBelongToTheirProject) {
  std::string id = Json({"cron", "create", "mine", "@daily", "api"}).GetString("id");
  // The id of alice's project is kept so that bob can name it explicitly in the commands below.
  std::string project = CredsField("default_project_id");
  Register("bob", "bob");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cron", "get", id, "--project", project},
           {"cron", "trigger", id, "--project", project},
           {"cron", "delete", id, "--project", project},
       }) {
    SCOPED_TRACE(args[1]);
    RunResult r = Zori(args, "bob");
    EXPECT_EQ(r.status, 1);
    // Bob is told that the project is not found, not that he may not use it.
    EXPECT_NE(r.out.find("project not found"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Zori({"cron", "list"}, "bob").out, "(no results)\n");
  // Job ids are only looked up in the caller's own project.
  RunResult other = Zori({"cron", "get", id}, "bob");
  EXPECT_NE(other.out.find("cron job not found"), std::string::npos) << other.out;
  // For alice the job still exists and has no runs, so neither bob's delete nor his trigger took
  // effect.
  EXPECT_EQ(Ok({"cron", "runs", id}).out, "(no results)\n");
}

}  // namespace
}  // namespace zori::testing
