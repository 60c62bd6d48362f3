/*
 * Fires cron jobs when their schedule falls due and keeps a row for each run in cron_runs. Tick
 * compares schedules with the clock and calls Fire, which records the run and hands the request to
 * caller_ if one is set, otherwise to Send. Outcomes of requests come back through Finish, which
 * writes the result and wakes those waiting in WaitForRun or WhenEnded. The maps running_ (one run
 * per job) and waiting_ are shared between threads under mutex_. Start must be called for the
 * ticker and for posted exchanges to run; Stop ends both and settles what is left.
 */
#include "local/api/cron_runner.h"

#include <boost/asio/post.hpp>

#include <cstdio>
#include <vector>

#include "base/utf8.h"
#include "local/api/cron_schedule.h"
#include "local/api/file_store.h"
#include "local/service_client.h"
#include "output/json.h"

namespace zori::local {
namespace {

namespace asio = boost::asio;
using output::Value;

constexpr std::string_view kNotRun = "not_run_locally";
// The most of an answer that is read, and the start of it that a run keeps.
constexpr uint64_t kAnswerRead = 1 << 20;
constexpr size_t kAnswerKept = 1024;
// Runs beyond these per job are dropped, oldest first.
constexpr int64_t kRunsKept = 1000;
// A run through a tunnel is answered by its connector within its own
// time-out; one that still is not is given up after this much more.
constexpr auto kOverdueGrace = std::chrono::seconds(15);

// What a run keeps of an answer: its start when it reads as text.
Value AnswerStart(const std::string& body) {
  // An empty answer gives a Value that is not a string, which Text then stores as NULL.
  if (body.empty()) return Value();
  std::string start(Utf8Prefix(body, kAnswerKept));
  // Only the kept start is tested, so a body that turns binary after its first 1024 bytes still
  // counts as text. The size reported is that of the whole body as received.
  if (!files::IsText(start)) {
    return Value("(" + std::to_string(body.size()) + " bytes that are not text)");
  }
  return Value(std::move(start));
}

std::string Describe(const Value& job) {
  if (job.GetString("target_type") == "agent") {
    return "agent " + job.GetString("target_agent") + " on branch " + job.GetString("agent_branch");
  }
  return job.GetString("http_method") + " " + job.GetString("target_path") + " on service " +
         job.GetString("target_service");
}

SqlArg Text(const Value& v) { return v.is_string() ? SqlArg(v.as_string()) : SqlArg(nullptr); }

}  // namespace

CronRunner::~CronRunner() { Stop(); }

// Fires each enabled job whose next time after counted_from_ has been reached, at most once per
// tick. With counted_from_ at 100, now at 400 and times due at 160, 220 and 280, NextRun gives
// 160, the job fires once and counted_from_ moves to 400. The very first call only sets the
// starting point.
void CronRunner::Tick(int64_t now) {
  if (!counted_from_) {
    counted_from_ = now;
    return;
  }
  // If the clock is set back, nothing fires until it has passed counted_from_ again, so times
  // already counted are not run twice.
  if (now > *counted_from_) {
    auto jobs = platform_.db().Select(
        "SELECT id, schedule FROM cron_jobs WHERE enabled = 1 "
        "ORDER BY created_at, id");
    // Returning before counted_from_ moves lets the next tick cover the same span again.
    if (!jobs) {
      std::fprintf(stderr, "zori-local: cron: %s\n", jobs.error().message.c_str());
      return;
    }
    for (const Value& job : *jobs) {
      auto schedule = cron::ParseSchedule(job.GetString("schedule"));
      if (!schedule) continue;
      auto next = cron::NextRun(*schedule, *counted_from_);
      if (!next || *next > now) continue;
      // One job's failure does not hold up the others, and as counted_from_ still moves on, the
      // missed time is not tried again.
      if (auto fired = Fire(job.GetString("id"), "schedule"); !fired) {
        std::fprintf(stderr, "zori-local: cron: job %s: %s\n", job.GetString("id").c_str(),
                     fired.error().message.c_str());
      }
    }
    counted_from_ = now;
  }
  ExpireOverdue();
}

Result<void> CronRunner::Record(const std::string& job_id, const std::string& run_id,
                                std::string_view trigger, std::string_view status,
                                const std::string& error) {
  std::string now = platform_.NowText();
  // Any status but "running" is final at once: such a row gets a duration of 0 and a finish time
  // equal to its start.
  bool ended = status != "running";
  ZORI_TRY(platform_.db().Exec(
      "INSERT INTO cron_runs (id, job_id, trigger, status, duration_ms, error, started_at, "
      "finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {run_id, job_id, trigger, status, ended ? SqlArg(int64_t{0}) : SqlArg(nullptr),
       error.empty() ? SqlArg(nullptr) : SqlArg(error), now,
       ended ? SqlArg(now) : SqlArg(nullptr)}));
  // OFFSET 1000 picks the 1001st newest run, and that one and all older ones go. With 1000 runs or
  // fewer the subquery yields NULL, the comparison matches nothing and no row is deleted.
  ZORI_TRY(platform_.db().Exec(
      "DELETE FROM cron_runs WHERE job_id = ? AND seq <= (SELECT seq FROM cron_runs "
      "WHERE job_id = ? ORDER BY seq DESC LIMIT 1 OFFSET ?)",
      {job_id, job_id, kRunsKept}));
  // A skipped run says nothing new about the job.
  if (status == "skipped") return {};
  ZORI_TRY(
      platform_.db().Exec("UPDATE cron_jobs SET last_run_at = ?, last_run_status = ? WHERE id = ?",
                          {now, status, job_id}));
  return {};
}

// Returns the run's id as soon as the run is recorded, also when it was skipped or not started. An
// error means that the job does not exist or the database failed; how the request went is told
// only by the run's row.
Result<std::string> CronRunner::Fire(const std::string& job_id, std::string_view trigger) {
  ZORI_TRY_ASSIGN(
      auto row, platform_.db().SelectOne(
                    "SELECT id, project_id, target_type, target_service, target_path, http_method, "
                    "http_body, target_agent, agent_branch FROM cron_jobs WHERE id = ?",
                    {job_id}));
  if (!row) return Refuse(404, "cron job not found: " + job_id);
  Value job(std::move(*row));
  std::string run_id = Platform::NewId("run");

  if (job.GetString("target_type") == "agent") {
    ZORI_TRY(Record(
        job_id, run_id, trigger, kNotRun,
        "agents are not run by zori-local: the task for " + Describe(job) + " was not started"));
    return run_id;
  }
  std::string busy;
  {
    // Looking for a run and claiming the job happen under one lock, so two calls for the same job
    // cannot both start it. The lock is let go before the database is used.
    std::lock_guard lock(mutex_);
    auto it = running_.find(job_id);
    if (it != running_.end()) {
      busy = it->second.run_id;
    } else {
      running_[job_id] = Running{run_id, std::chrono::steady_clock::now()};
    }
  }
  if (!busy.empty()) {
    ZORI_TRY(Record(job_id, run_id, trigger, "skipped",
                    "not started: the job's run " + busy + " is still under way"));
    return run_id;
  }
  // The row has to exist as "running" before the request goes out, since Finish updates no other
  // rows. If it cannot be written the claim is given back, or later runs would be skipped until
  // this one counted as overdue.
  if (auto recorded = Record(job_id, run_id, trigger, "running", ""); !recorded) {
    std::lock_guard lock(mutex_);
    running_.erase(job_id);
    return zori::unexpected(recorded.error());
  }
  Request request{job_id,
                  job.GetString("project_id"),
                  job.GetString("target_service"),
                  job.GetString("http_method"),
                  job.GetString("target_path"),
                  job.GetString("http_body")};
  std::weak_ptr<CronRunner> weak = weak_from_this();
  std::string description = Describe(job);
  Done done = [this, weak, job_id, run_id, description](Outcome outcome) {
    // Without an owner (a runner on the stack in a test) `this` is alive
    // for as long as the test calls it.
    auto self = weak.lock();
    // The error text is composed here, where the job's description is at hand.
    if (outcome.kind == Outcome::Kind::kNotRun) {
      outcome.error = "services are not run by zori-local: " + description +
                      " was not sent; start zori-local with --service NAME=HOST:PORT, or "
                      "connect a tunnel of that name";
    }
    Finish(job_id, run_id, outcome);
  };
  if (caller_) {
    caller_(request, std::move(done));
  } else {
    Send(request, std::move(done));
  }
  return run_id;
}

// Can be called twice for one run, for instance when an answer arrives after ExpireOverdue gave up
// on it. The first call wins, and comparing run ids keeps a late one from ending a newer run of
// the same job.
void CronRunner::Finish(const std::string& job_id, const std::string& run_id,
                        const Outcome& outcome) {
  int64_t duration = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(job_id);
    if (it != running_.end() && it->second.run_id == run_id) {
      duration = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - it->second.started)
                     .count();
    }
  }
  std::string status;
  SqlArg code(nullptr);
  Value answer;
  std::string error = outcome.error;
  switch (outcome.kind) {
    case Outcome::Kind::kNotRun:
      status = kNotRun;
      duration = 0;
      break;
    case Outcome::Kind::kAnswered:
      status = std::to_string(outcome.status);
      code = SqlArg(int64_t{outcome.status});
      answer = AnswerStart(outcome.answer);
      // An answer of 404 is stored with status "404" and the error "the service answered 404"; one
      // of 302 has no error. The start of the body is kept in both cases.
      if (outcome.status >= 400) error = "the service answered " + status;
      break;
    case Outcome::Kind::kFailed:
      status = "failed";
      break;
    case Outcome::Kind::kTimedOut:
      status = "timed_out";
      break;
  }
  std::string now = platform_.NowText();
  // The condition on status is what makes the first outcome stick: zero changed rows means the run
  // was already settled, and the job's last run is then left alone.
  auto ended = platform_.db().Exec(
      "UPDATE cron_runs SET status = ?, status_code = ?, duration_ms = ?, error = ?, "
      "response = ?, finished_at = ? WHERE id = ? AND status = 'running'",
      {status, code, duration, error.empty() ? SqlArg(nullptr) : SqlArg(error), Text(answer), now,
       run_id});
  if (ended && *ended > 0) {
    auto noted = platform_.db().Exec(
        "UPDATE cron_jobs SET last_run_at = ?, last_run_status = ? WHERE id = ?",
        {now, status, job_id});
    if (!noted) std::fprintf(stderr, "zori-local: cron: %s\n", noted.error().message.c_str());
  } else if (!ended) {
    std::fprintf(stderr, "zori-local: cron: run %s: %s\n", run_id.c_str(),
                 ended.error().message.c_str());
  }
  // Callbacks are gathered under the lock but called after it, so one that calls WhenEnded finds
  // mutex_ free. The row is updated before the run leaves running_, so those woken do not read it
  // too early.
  std::vector<std::function<void()>> then;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(job_id);
    if (it != running_.end() && it->second.run_id == run_id) running_.erase(it);
    auto [first, last] = waiting_.equal_range(run_id);
    for (auto w = first; w != last; ++w) then.push_back(std::move(w->second));
    waiting_.erase(first, last);
  }
  ended_.notify_all();
  for (auto& call : then) call();
}

// Calls back at once, on the caller's thread, when the run is not under way: ended, skipped or
// unknown. Otherwise the call comes from Finish or Stop. Checking and registering under one lock
// leaves no gap in which the run could end unnoticed.
void CronRunner::WhenEnded(const std::string& run_id, std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [job, run] : running_) {
      if (run.run_id == run_id) {
        waiting_.emplace(run_id, std::move(then));
        return;
      }
    }
  }
  then();
}

// True once the run is not under way, which holds immediately for an unknown id; false if it still
// is after the given time. On the runner's own thread it would hold up the very answers it waits
// for.
bool CronRunner::WaitForRun(const std::string& run_id, std::chrono::milliseconds most) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, most, [&] {
    for (const auto& [job, run] : running_) {
      if (run.run_id == run_id) return false;
    }
    return true;
  });
}

// With a run_timeout_ of 60 seconds a run is given up after 75. Overdue runs are copied out first
// because Finish locks mutex_ itself and erases from running_.
void CronRunner::ExpireOverdue() {
  std::vector<std::pair<std::string, std::string>> overdue;
  {
    std::lock_guard lock(mutex_);
    auto limit = std::chrono::steady_clock::now() - run_timeout_ - kOverdueGrace;
    for (const auto& [job, run] : running_) {
      if (run.started < limit) overdue.emplace_back(job, run.run_id);
    }
  }
  for (const auto& [job, run] : overdue) {
    Outcome late{Outcome::Kind::kTimedOut, 0, "", "no answer within " + TimeoutText(run_timeout_)};
    Finish(job, run, late);
  }
}

// Marks every row still "running", whichever job it belongs to, so it is called only while the
// runner's thread is not going: before Start creates it and after Stop has joined it.
Result<int64_t> CronRunner::SettleInterrupted() {
  return platform_.db().Exec(
      "UPDATE cron_runs SET status = 'interrupted', error = 'zori-local stopped before the run "
      "ended', finished_at = ? WHERE status = 'running'",
      {platform_.NowText()});
}

// Where the service runs is the network thread's to say (a tunnel's
// connector lives there); the exchange with an address runs here.
void CronRunner::Send(const Request& request, Done done) {
  // Weak pointers keep a pending exchange from prolonging the runner's life, and an answer that
  // comes after its end is dropped. The runner must be owned by a shared_ptr, as otherwise weak is
  // empty and neither back nor exchange does anything.
  std::weak_ptr<CronRunner> weak = weak_from_this();
  // Answers come back to this runner's thread.
  auto back = [weak, done](Outcome outcome) {
    if (auto self = weak.lock()) {
      asio::post(self->io_, [done, outcome = std::move(outcome)] { done(outcome); });
    }
  };
  auto exchange = [weak, request, back](const ServiceAddress& address) {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->io_, [weak, request, back, address] {
      auto self = weak.lock();
      if (!self) return;
      ServiceRequest out;
      out.method = request.method;
      out.target = request.path;
      out.headers = {{"User-Agent", "zori-local-cron"}, {"X-Zori-Cron-Job", request.job_id}};
      if (!request.body.empty()) {
        // The type follows from the body alone: {"a":1} is sent as JSON, while hello does not
        // parse and goes as plain text.
        bool json = output::ParseJSON(request.body).has_value();
        out.headers.emplace_back("Content-Type",
                                 json ? "application/json" : "text/plain; charset=utf-8");
      }
      out.body = request.body;
      out.timeout = self->run_timeout_;
      out.answer_limit = kAnswerRead;
      out.overflow = ServiceRequest::Overflow::kCut;
      ExchangeWithService(
          self->io_.get_executor(), address, std::move(out), [back](Result<ServiceAnswer> answer) {
            if (answer) {
              back(Outcome{Outcome::Kind::kAnswered, answer->status, std::move(answer->body), ""});
            } else if (answer.error().status == 504) {
              back(Outcome{Outcome::Kind::kTimedOut, 0, "", answer.error().message});
            } else {
              back(Outcome{Outcome::Kind::kFailed, 0, "", answer.error().message});
            }
          });
    });
  };
  bool posted = platform_.tunnels().RunOnNetwork([weak, request, back, exchange] {
    auto self = weak.lock();
    if (!self) return;
    Platform& platform = self->platform_;
    ServiceRoute route = platform.services().Route(platform.tunnels(), platform.db(),
                                                   request.project_id, request.service);
    if (route.kind == ServiceRoute::Kind::kAddress) return exchange(route.address);
    if (route.kind == ServiceRoute::Kind::kNone) return back(Outcome{});
    // The relay takes path and query apart: "/run?day=3" becomes "/run" and "day=3". Without a
    // question mark, substr with npos takes the whole path and the query is empty.
    size_t question = request.path.find('?');
    RelayRequest relayed{request.method,
                         request.path.substr(0, question),
                         question == std::string::npos ? "" : request.path.substr(question + 1),
                         {{"User-Agent", "zori-local-cron"}, {"X-Zori-Cron-Job", request.job_id}},
                         request.body,
                         "",
                         ""};
    auto id = platform.tunnels().Relay(route.tunnel, relayed, [back](Reply reply) {
      back(Outcome{Outcome::Kind::kAnswered, reply.status, std::move(reply.body), ""});
    });
    if (!id) back(Outcome{Outcome::Kind::kFailed, 0, "", id.error().message});
  });
  if (posted) return;
  // No server runs (yet): only an address given at start can be reached.
  if (auto address =
          platform_.services().Mapped(platform_.db(), request.project_id, request.service))
    return exchange(*address);
  // This calls Finish directly, so the run may already have ended when Fire returns its id.
  done(Outcome{});
}

// The timer fires once and is set again only after Tick is done, so ticks do not overlap. A
// cancelled wait, as when Stop destroys the timer, reports an error and does not re-arm.
void CronRunner::Arm() {
  ticker_->expires_after(std::chrono::seconds(1));
  ticker_->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    Tick(platform_.Now());
    Arm();
  });
}

void CronRunner::Start() {
  if (thread_.joinable()) return;
  // Rows left by an earlier process are settled before the first Tick, which could otherwise have
  // its own fresh runs marked as interrupted.
  if (auto settled = SettleInterrupted(); !settled) {
    std::fprintf(stderr, "zori-local: cron: %s\n", settled.error().message.c_str());
  }
  // After a stop, run() would return at once without restart(), and without the work guard it
  // would return whenever nothing is pending.
  io_.restart();
  work_.emplace(io_.get_executor());
  ticker_.emplace(io_);
  Tick(platform_.Now());
  Arm();
  thread_ = std::thread([this] { io_.run(); });
}

// Does nothing if the thread is not running, so the destructor may follow an explicit call. It
// joins the thread and so has to be called from another one.
void CronRunner::Stop() {
  if (!thread_.joinable()) return;
  io_.stop();
  thread_.join();
  ticker_.reset();
  work_.reset();
  // Exchanges cut short leave their runs under way: they are settled now.
  if (auto settled = SettleInterrupted(); !settled) {
    std::fprintf(stderr, "zori-local: cron: %s\n", settled.error().message.c_str());
  }
  std::vector<std::function<void()>> then;
  {
    // Runs that were cut short will not reach Finish in time, so those waiting for them are
    // released here, again with the callbacks made outside the lock.
    std::lock_guard lock(mutex_);
    running_.clear();
    for (auto& [run, call] : waiting_) then.push_back(std::move(call));
    waiting_.clear();
  }
  ended_.notify_all();
  for (auto& call : then) call();
}

}  // namespace zori::local
