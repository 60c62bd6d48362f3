#pragma once

// Fires cron jobs: on their schedule, from a thread of its own that ticks
// about once a second, and when a user triggers one. A job that targets a
// service sends its request to where the service runs on this machine (an
// address given with --service, or a tunnel of the same name) and records
// the answer's status, the time it took and the start of its body. A
// service that runs nowhere here, and every agent job, is recorded as not
// run, saying why.
//
// Time is the platform's clock, so tests drive Tick with a manual one.
// Each tick fires the jobs whose schedule came round since the tick
// before, once each however many minutes passed; minutes that went by
// while zori-local was not running are not made up for. A job is never
// run twice at once: firing it while its run is under way records a
// skipped run instead.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "local/platform.h"

namespace zori::local {

class CronRunner : public BackgroundTask, public std::enable_shared_from_this<CronRunner> {
 public:
  // What a service job sends.
  struct Request {
    std::string job_id;
    std::string project_id;
    std::string service;
    std::string method;
    std::string path;  // escaped, with its query when it has one
    std::string body;
  };
  struct Outcome {
    enum class Kind { kNotRun, kAnswered, kFailed, kTimedOut };
    Kind kind = Kind::kNotRun;
    int status = 0;      // kAnswered
    std::string answer;  // kAnswered: the body, or its start
    std::string error;   // kFailed, kTimedOut
  };
  using Done = std::function<void(Outcome)>;
  // Sends a job's request and calls `done` once, from any thread.
  using Caller = std::function<void(const Request&, Done)>;

  // A service's answer is given `run_timeout`.
  explicit CronRunner(Platform& platform,
                      std::chrono::milliseconds run_timeout = std::chrono::seconds(30))
      : platform_(platform), run_timeout_(run_timeout) {}
  ~CronRunner() override;

  // Replaces how requests are sent (tests); by default they go where
  // platform.services() says the service runs.
  void SetCaller(Caller caller) { caller_ = std::move(caller); }

  // Fires every enabled job whose schedule names a minute after the last
  // tick and not after `now` (seconds since the epoch). The first tick
  // only sets where the schedule is counted from.
  void Tick(int64_t now);
  // Starts a run of the job now (`trigger` is "manual" or "schedule");
  // the run's id. A job already running gets a skipped run instead.
  Result<std::string> Fire(const std::string& job_id, std::string_view trigger);
  // Waits until the run has ended, or `most` has passed; true when ended.
  bool WaitForRun(const std::string& run_id, std::chrono::milliseconds most);
  // Calls `then` once the run has ended (now, when it has), from the
  // thread that ends it; nobody waits meanwhile. A runner that stops
  // calls what is left.
  void WhenEnded(const std::string& run_id, std::function<void()> then);
  // Runs recorded as under way by a server that is gone are settled as
  // interrupted; their number.
  Result<int64_t> SettleInterrupted();

  // The ticking thread.
  void Start() override;
  void Stop() override;

 private:
  struct Running {
    std::string run_id;
    std::chrono::steady_clock::time_point started;
  };
  void Finish(const std::string& job_id, const std::string& run_id, const Outcome& outcome);
  Result<void> Record(const std::string& job_id, const std::string& run_id,
                      std::string_view trigger, std::string_view status, const std::string& error);
  void ExpireOverdue();
  void Send(const Request& request, Done done);
  void Arm();

  Platform& platform_;
  const std::chrono::milliseconds run_timeout_;
  Caller caller_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, Running> running_;                     // by job id
  std::multimap<std::string, std::function<void()>> waiting_;  // by run id
  std::optional<int64_t> counted_from_;                        // the last tick's time

  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<boost::asio::steady_timer> ticker_;
  std::thread thread_;
};

}  // namespace zori::local
