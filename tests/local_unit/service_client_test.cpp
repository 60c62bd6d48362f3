// Services on this machine that never answer, or refuse the connection,
// with a time-out of a fifth of a second instead of the shipped 30 s: what
// the exchange itself gives back, what a cron run records and what a
// request proxied to the service is answered.

#include "local/service_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "local/api/cron_runner.h"
#include "local/api/groups.h"
#include "local/server.h"
#include "local_unit/platform_fixture.h"
#include "output/json.h"
#include "support/process.h"
#include "support/raw_connector.h"
#include "support/raw_server.h"

namespace zori::local {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using output::Value;

// Every test here uses this time-out, and the expected texts repeat it as "200 ms" while the slow
// cron case repeats it as a least duration of 200. A new value has to be put in those places too.
constexpr std::chrono::milliseconds kShort{200};
// Whatever the machine's load, far below the shipped time-out.
constexpr std::chrono::milliseconds kBound = 5s;

// Takes each connection and its request, and says nothing until the
// caller gives up and closes.
class SilentService {
 public:
  // The port is known only at run time, so expected messages for this service are built from
  // address().Text() instead of being written out.
  ServiceAddress address() const { return {"127.0.0.1", static_cast<uint16_t>(server_.port())}; }

 private:
  // Reading the request first lets the client get past connecting and sending, so what runs out is
  // its wait for an answer. Holding on until the peer closes keeps the connection from ending
  // early, which the client could report as something other than a time-out.
  testing::RawServer server_{[](testing::RawConnection& c) {
    c.ReadRequest();
    c.WaitForPeerClose();
  }};
};

ServiceAddress Refusing() { return {"127.0.0.1", static_cast<uint16_t>(testing::ClosedPort())}; }

// Runs the exchange alone on its own io_context, once per kind of failure: silence must become a
// 504 after the time-out, a refused connection a 502 with the reason.
TEST(ServiceClient, GivesUpOnASilentServiceAtItsTimeOutAndSaysWhyAConnectionFails) {
  SilentService silent;
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "silent" : "refusing");
    ServiceAddress address = quiet ? silent.address() : Refusing();
    boost::asio::io_context io;
    ServiceRequest request;
    request.timeout = kShort;
    // The outer optional tells "the callback never ran" from "it ran with an error", which the two
    // assertions below check in that order.
    std::optional<Result<ServiceAnswer>> got;
    auto start = Clock::now();
    ExchangeWithService(io.get_executor(), address, std::move(request),
                        [&](Result<ServiceAnswer> answer) { got = std::move(answer); });
    // Nothing queued on `io` runs before this call. It returns as soon as the work is done, so
    // kBound is only spent when the exchange hangs.
    io.run_for(kBound);
    auto took = Clock::now() - start;
    ASSERT_TRUE(got.has_value()) << "no result within the bound";
    ASSERT_FALSE(got->has_value());
    if (quiet) {
      EXPECT_EQ(got->error().status, 504);
      EXPECT_EQ(got->error().message,
                "the service at " + address.Text() + " did not answer within 200 ms");
      // The clock starts before the exchange does, so a shorter time here would mean that it gave
      // up too early.
      EXPECT_GE(took, kShort);
    } else {
      EXPECT_EQ(got->error().status, 502);
      // The text after the colon is the reason for the failed connection and may differ between
      // systems, so only the part before it is compared.
      EXPECT_TRUE(got->error().message.starts_with("cannot connect the service at " +
                                                   address.Text() + ": "))
          << got->error().message;
    }
    EXPECT_LT(took, kBound);
  }
}

// A time-out of whole seconds is told in seconds, so 30000 ms reads "30 s"; 200 ms is less than
// one second and stays in milliseconds.
TEST(ServiceClient, TimeOutsAreToldInSecondsOrMilliseconds) {
  EXPECT_EQ(TimeoutText(kDefaultServiceTimeout), "30 s");
  EXPECT_EQ(TimeoutText(kShort), "200 ms");
}

// Sets up one project with two services, "slow", which never answers, and "down", which refuses.
// One is registered under "demo" and the other under "prj_1", while the jobs below carry prj_1 for
// both, so a run finds its service only if either way of naming the project works.
class ServiceTimeOutTest : public PlatformFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenPlatform(Routes::kAll));
    ASSERT_NO_FATAL_FAILURE(AddProject("prj_1", "demo"));
    ASSERT_TRUE(platform_->services().Add(platform_->db(), {"demo", "slow", silent_.address()}));
    ASSERT_TRUE(platform_->services().Add(platform_->db(), {"prj_1", "down", Refusing()}));
  }

  // A job that only runs when fired: the runner's ticks leave it alone.
  std::string Job(const std::string& service) {
    // The id follows from the service, so "slow" gives "cron_slow". Call this once per service in
    // a test, or the ids repeat.
    std::string id = "cron_" + service;
    // The 0 among the values is `enabled`. The schedule itself would be due every minute, so that
    // 0 is what leaves the job to Fire alone.
    auto added = platform_->db().Exec(
        "INSERT INTO cron_jobs (id, project_id, name, schedule, target_type, target_service, "
        "target_path, http_method, enabled, created_at, updated_at) "
        "VALUES (?, 'prj_1', ?, '* * * * *', 'service', ?, '/work', 'POST', 0, ?, ?)",
        {id, service, service, "2026-12-15T00:00:00Z", "2026-12-15T00:00:00Z"});
    // An ASSERT cannot be used in a function that returns a value, so a failed insert is reported
    // here and the caller carries on with the id.
    EXPECT_TRUE(added) << added.error().message;
    return id;
  }

  SilentService silent_;
};

TEST_F(ServiceTimeOutTest, ACronRunRecordsTheTimeOutOrTheFailedConnection) {
  auto runner = std::make_shared<CronRunner>(*platform_, kShort);
  runner->Start();
  struct Case {
    // `error` is the start of the recorded text, not all of it, and `least_ms` the shortest
    // duration the run may record: 200 for the time-out, 0 for a refusal, which can come at once.
    std::string service, status, error;
    int64_t least_ms;
  };
  for (const Case& c : std::vector<Case>{
           {"slow", "timed_out",
            "the service at " + silent_.address().Text() + " did not answer within 200 ms", 200},
           {"down", "failed", "cannot connect the service at 127.0.0.1:", 0},
       }) {
    SCOPED_TRACE(c.service);
    std::string job = Job(c.service);
    auto start = Clock::now();
    auto run = runner->Fire(job, "manual");
    ASSERT_TRUE(run) << run.error().message;
    // Fire gives back the run's id, not its outcome. The row may be read only after this wait,
    // when status, error and finished_at have been filled in.
    ASSERT_TRUE(runner->WaitForRun(*run, kBound));
    EXPECT_LT(Clock::now() - start, kBound);
    auto row = platform_->db().SelectOne(
        "SELECT status, status_code, duration_ms, error, finished_at FROM cron_runs WHERE id = ?",
        {*run});
    // The first test is for a query that failed, the second for one that found no row; both must
    // hold before the row is moved out.
    ASSERT_TRUE(row && *row);
    Value recorded(std::move(**row));
    EXPECT_EQ(recorded.GetString("status"), c.status);
    // Neither service ever sent a response, so there is no HTTP status to record, and null must
    // not be replaced by the 502 or 504 a proxied request gets.
    EXPECT_TRUE(recorded["status_code"].is_null());
    EXPECT_TRUE(recorded.GetString("error").starts_with(c.error)) << recorded.GetString("error");
    EXPECT_GE(recorded["duration_ms"].as_int(), c.least_ms);
    EXPECT_TRUE(recorded["finished_at"].is_string());
    // The outcome is kept twice, in the run's own row and as the job's last status, and the two
    // must agree.
    auto last =
        platform_->db().SelectOne("SELECT last_run_status FROM cron_jobs WHERE id = ?", {job});
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(Value(std::move(**last)).GetString("last_run_status"), c.status);
  }
  runner->Stop();
}

// The server in this process, on a free port; stopped as zori-local is,
// by SIGTERM, which it catches while it serves.
class InProcessServer {
 public:
  // Returns once the server listens, has failed to start, or kBound has passed. Check ok() before
  // using port().
  InProcessServer(const Router& router, ServerOptions options) {
    auto url = listening_.get_future();
    // The router is captured by reference and must outlive this object, while the options are
    // copied into the thread.
    thread_ = std::thread([this, &router, options] {
      auto served =
          Serve(router, hub_, options, [this](const std::string& u) { listening_.set_value(u); });
      // A server that could not start reports an empty URL, so the constructor learns of it at
      // once instead of waiting out kBound.
      if (!served) listening_.set_value("");
    });
    if (url.wait_for(kBound) == std::future_status::ready) url_ = url.get();
    if (url_.empty()) {
      // It never got to catch signals: nothing can stop it.
      thread_.detach();
    }
  }
  // The signal goes to the whole process, so it may be sent only while Serve is there to catch it;
  // a thread that was detached is therefore left alone. The join has to end before the members go,
  // because the thread uses hub_ and listening_.
  ~InProcessServer() {
    if (!thread_.joinable()) return;
    ::kill(::getpid(), SIGTERM);
    thread_.join();
  }
  int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }
  bool ok() const { return !url_.empty(); }

 private:
  TunnelHub hub_;
  std::promise<std::string> listening_;
  std::thread thread_;
  std::string url_;
};

TEST_F(ServiceTimeOutTest, AProxiedRequestIsAnsweredWithTheTimeOutOrTheFailedConnection) {
  Router router;
  for (const auto& [path, address] :
       {std::pair{"/slow", silent_.address()}, std::pair{"/down", Refusing()}}) {
    router.Add(
        "GET", path,
        [address = address](Call&) -> Result<Reply> {
          Reply reply;
          // The handler answers nothing itself. It names the service, and the server then makes
          // the exchange under proxy_timeout and writes the answer.
          reply.proxy = ProxyTarget{address.host, address.port, "/"};
          return reply;
        },
        Admission::kPublic);
  }
  ServerOptions options;
  // Port 0 lets the system pick a free port; the URL passed to the listening callback is how the
  // test learns which.
  options.port = 0;
  options.log_requests = false;
  options.spool_dir = dir_.path();
  options.workers = 1;
  options.proxy_timeout = kShort;
  InProcessServer server(router, options);
  ASSERT_TRUE(server.ok());

  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"/slow", 504,
            "the service at " + silent_.address().Text() + " did not answer within 200 ms"},
           {"/down", 502, "cannot connect the service at 127.0.0.1:"},
       }) {
    SCOPED_TRACE(c.path);
    auto start = Clock::now();
    testing::RawHttpClient client(server.port());
    testing::RawHttpAnswer answer = client.Exchange(
        "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
            "\r\n\r\n",
        kBound);
    EXPECT_LT(Clock::now() - start, kBound);
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
    auto body = output::ParseJSON(answer.body);
    ASSERT_TRUE(body) << answer.body;
    // The failure reaches the client as a JSON object whose "error" has the same wording the cron
    // run records.
    EXPECT_TRUE(body->GetString("error").starts_with(c.error)) << answer.body;
  }
}

}  // namespace
}  // namespace zori::local
