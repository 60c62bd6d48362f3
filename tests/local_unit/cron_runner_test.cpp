// The cron runner in process, on a clock the test moves: which jobs fire
// at which tick, what a run records of its service's answer, and that a
// job never runs twice at once.

#include "local/api/cron_runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "local_unit/platform_fixture.h"
#include "support/manual_clock.h"

namespace zori::local {
namespace {

using output::Value;

// Seconds since the epoch of a UTC time.
int64_t At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  // Midnight of the day as a time point, to which the time of day is added: 12:05:00 adds 43500
  // seconds. `std::chrono::day` is spelled out because the variable `day` hides the type inside
  // its own initializer.
  sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  return duration_cast<seconds>(day.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

// Runs a real `CronRunner` on a test database, with both ends under the test's control. `TickAt`
// moves the clock and makes due jobs fire; the runner hands each service request to a caller that
// only stores it, so a run stays under way until the test settles it through `Answer` or
// `pending_`. The results are then read back from the database with `Runs` and `LastRunStatus`.
// Jobs have to be added with `Job` before the tick that should fire them.
class CronRunnerTest : public PlatformFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenPlatform(Routes::kAll, clock_));
    ASSERT_NO_FATAL_FAILURE(AddProject("prj_1", "demo"));
    runner_ = std::make_shared<CronRunner>(*platform_);
    // Request and callback are stored together, so the same index in `sent_` and `pending_` means
    // the same call. Nothing is removed from either, so an index stays valid for the whole test.
    runner_->SetCaller([this](const CronRunner::Request& request, CronRunner::Done done) {
      sent_.push_back(request);
      pending_.push_back(std::move(done));
    });
  }

  std::string Job(const std::string& name, const std::string& schedule, bool enabled = true,
                  const std::string& type = "service") {
    std::string id = "cron_" + name;
    // A job has either a service or an agent as its target; the columns of the other kind are set
    // to null.
    bool service = type == "service";
    // The row is written straight to the table. The values are bound by position, and `project_id`
    // is a literal in the statement, so the list goes from the id directly to the name.
    auto added = platform_->db().Exec(
        "INSERT INTO cron_jobs (id, project_id, name, schedule, target_type, target_service, "
        "target_path, http_method, http_body, target_agent, agent_task, agent_branch, enabled, "
        "created_at, updated_at) VALUES (?, 'prj_1', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, name, schedule, type, service ? SqlArg("web") : SqlArg(nullptr),
         service ? SqlArg("/jobs/" + name) : SqlArg(nullptr),
         service ? SqlArg("POST") : SqlArg(nullptr), service ? SqlArg("{}") : SqlArg(nullptr),
         service ? SqlArg(nullptr) : SqlArg("fixer"), service ? SqlArg(nullptr) : SqlArg("fix"),
         service ? SqlArg(nullptr) : SqlArg("main"), enabled, "2026-12-15T00:00:00Z",
         "2026-12-15T00:00:00Z"});
    EXPECT_TRUE(added) << added.error().message;
    return id;
  }

  void TickAt(int64_t seconds) {
    // The clock counts milliseconds and `Tick` takes seconds. The clock is set first, so that
    // whatever the runner reads from it during the tick agrees with the tick's own time.
    clock_->Set(seconds * 1000);
    runner_->Tick(seconds);
  }

  // The job's runs, newest first.
  std::vector<Value> Runs(const std::string& job) {
    auto rows = platform_->db().Select(
        "SELECT id, trigger, status, status_code, duration_ms, error, response, finished_at "
        "FROM cron_runs WHERE job_id = ? ORDER BY seq DESC",
        {job});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Value>{};
  }

  std::string LastRunStatus(const std::string& job) {
    // The query can fail or find no row; both give an empty string, as opposed to a status.
    auto row =
        platform_->db().SelectOne("SELECT last_run_status FROM cron_jobs WHERE id = ?", {job});
    return row && *row ? Value(std::move(**row)).GetString("last_run_status") : "";
  }

  void Answer(size_t call, int status, std::string body) {
    // `call` counts the requests from 0 in the order they were sent; `at` throws if there was no
    // such call. Outcomes other than an answer are passed to `pending_` directly by the tests.
    pending_.at(call)(
        CronRunner::Outcome{CronRunner::Outcome::Kind::kAnswered, status, std::move(body), ""});
  }

  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>(0);
  std::shared_ptr<CronRunner> runner_;
  std::vector<CronRunner::Request> sent_;
  std::vector<CronRunner::Done> pending_;
};

TEST_F(CronRunnerTest, AJobFiresAtItsMinuteAndRecordsTheAnswer) {
  std::string job = Job("nightly", "*/5 * * * *");
  TickAt(At(2026, 12, 15, 12, 0, 30));  // counts from here
  TickAt(At(2026, 12, 15, 12, 4, 59));
  EXPECT_TRUE(sent_.empty());
  TickAt(At(2026, 12, 15, 12, 5, 0));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].project_id, "prj_1");
  EXPECT_EQ(sent_[0].service, "web");
  EXPECT_EQ(sent_[0].method, "POST");
  EXPECT_EQ(sent_[0].path, "/jobs/nightly");
  EXPECT_EQ(sent_[0].body, "{}");
  // 12:05:00 was dealt with by the tick before, so one second later the same minute must not fire
  // again.
  TickAt(At(2026, 12, 15, 12, 5, 1));
  EXPECT_EQ(sent_.size(), 1u);
  // The run is on record before the service has answered, with status `running` and no finish
  // time.
  std::vector<Value> runs = Runs(job);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].GetString("status"), "running");
  EXPECT_EQ(runs[0].GetString("trigger"), "schedule");
  EXPECT_TRUE(runs[0]["finished_at"].is_null());

  // Only the start of a long answer is kept, never half a character.
  Answer(0, 201, std::string(1023, 'a') + "\xc3\xa9" + std::string(100, 'b'));
  runs = Runs(job);
  EXPECT_EQ(runs[0].GetString("status"), "201");
  EXPECT_EQ(runs[0]["status_code"].as_int(), 201);
  EXPECT_EQ(runs[0].GetString("response"), std::string(1023, 'a'));
  EXPECT_TRUE(runs[0]["error"].is_null());
  EXPECT_GE(runs[0]["duration_ms"].as_int(), 0);
  EXPECT_TRUE(runs[0]["finished_at"].is_string());
  EXPECT_EQ(LastRunStatus(job), "201");
}

TEST_F(CronRunnerTest, AJobStillRunningIsSkippedNotStartedTwice) {
  std::string job = Job("often", "* * * * *");
  TickAt(At(2026, 12, 15, 12, 0, 30));
  TickAt(At(2026, 12, 15, 12, 1, 0));
  ASSERT_EQ(sent_.size(), 1u);
  TickAt(At(2026, 12, 15, 12, 2, 0));
  // A run started by hand obeys the same rule: it is recorded as skipped, and `Fire` still returns
  // the id of that record.
  auto manual = runner_->Fire(job, "manual");
  ASSERT_TRUE(manual);
  EXPECT_EQ(sent_.size(), 1u);
  std::vector<Value> runs = Runs(job);
  ASSERT_EQ(runs.size(), 3u);
  // Newest first, so 0 is the manual run, 1 the one due at 12:02, and 2 the first run, which is
  // still waiting for its answer.
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(runs[i].GetString("status"), "skipped");
    EXPECT_NE(runs[i].GetString("error").find("is still under way"), std::string::npos);
  }
  EXPECT_EQ(runs[0].GetString("id"), *manual);
  EXPECT_EQ(runs[0].GetString("trigger"), "manual");

  Answer(0, 500, "boom");
  runs = Runs(job);
  EXPECT_EQ(runs[2].GetString("status"), "500");
  EXPECT_EQ(runs[2].GetString("error"), "the service answered 500");
  // The two skipped runs were recorded later, yet the job shows the status of the run that really
  // ended.
  EXPECT_EQ(LastRunStatus(job), "500");
  // Once it has ended, the next minute runs it again.
  TickAt(At(2026, 12, 15, 12, 3, 0));
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(CronRunnerTest, OnlyEnabledJobsFireAndAMissedSpanFiresOnce) {
  Job("off", "* * * * *", false);
  // An hourly job with an agent as its target: it comes due like the others, but nothing is sent
  // for it.
  std::string agent = Job("bot", "0 * * * *", true, "agent");
  std::string every = Job("every", "* * * * *");
  TickAt(At(2026, 12, 15, 12, 0, 30));
  // Three hours pass between two ticks (the machine slept): one run each.
  TickAt(At(2026, 12, 15, 15, 0, 30));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].path, "/jobs/every");
  EXPECT_EQ(Runs(every).size(), 1u);
  std::vector<Value> bot = Runs(agent);
  ASSERT_EQ(bot.size(), 1u);
  EXPECT_EQ(bot[0].GetString("status"), "not_run_locally");
  EXPECT_NE(bot[0].GetString("error").find("agent fixer on branch main was not started"),
            std::string::npos);
  EXPECT_TRUE(Runs("cron_off").empty());
}

TEST_F(CronRunnerTest, RunsOfAServiceNotHereOrCutShortSaySo) {
  std::string job = Job("ping", "@daily");
  // `Fire` needs no tick before it, and the clock stays at 0 throughout this test.
  auto fired = runner_->Fire(job, "manual");
  ASSERT_TRUE(fired);
  // A default `Outcome` stands for a request that was not sent, and the run's error has to say
  // which one it was.
  pending_.at(0)(CronRunner::Outcome{});
  std::vector<Value> runs = Runs(job);
  EXPECT_EQ(runs[0].GetString("status"), "not_run_locally");
  EXPECT_NE(runs[0].GetString("error").find("POST /jobs/ping on service web was not sent"),
            std::string::npos)
      << runs[0].GetString("error");
  EXPECT_EQ(runs[0]["duration_ms"].as_int(), 0);

  ASSERT_TRUE(runner_->Fire(job, "manual"));
  pending_.at(1)(CronRunner::Outcome{CronRunner::Outcome::Kind::kFailed, 0, "",
                                     "cannot connect the service at 127.0.0.1:1: refused"});
  EXPECT_EQ(Runs(job)[0].GetString("status"), "failed");
  // With a wait of zero, `WaitForRun` just reports whether the run has ended: true here, and false
  // below while a run is under way.
  EXPECT_TRUE(runner_->WaitForRun(Runs(job)[0].GetString("id"), std::chrono::milliseconds(0)));

  // A server that stopped with a run under way leaves it settled, and
  // an answer that arrives after that changes nothing.
  ASSERT_TRUE(runner_->Fire(job, "manual"));
  EXPECT_FALSE(runner_->WaitForRun(Runs(job)[0].GetString("id"), std::chrono::milliseconds(0)));
  auto settled = runner_->SettleInterrupted();
  ASSERT_TRUE(settled);
  // Only the third run was open; the two before it had ended and are not counted.
  EXPECT_EQ(*settled, 1);
  // Index 2 is the call of the third `Fire`, whose run has been settled by now.
  Answer(2, 200, "late");
  EXPECT_EQ(Runs(job)[0].GetString("status"), "interrupted");
}

}  // namespace
}  // namespace zori::local
