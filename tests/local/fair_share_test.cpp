// One user's load against another user's requests: slow SQL, cron
// triggers of a service that never answers, and large values. Whatever
// alice sends, bob's small requests are answered at once.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "local/local_platform.h"
#include "support/process.h"
#include "support/wait.h"

namespace zori::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous for a loaded machine; each attack held bob up for 10 s or more.
constexpr milliseconds kPrompt{2000};

// A service that takes connections and never says a word: the kernel
// completes them from the backlog, nobody reads.
class SilentService {
 public:
  SilentService() {
    fd_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        ::listen(fd_.get(), 64) == 0 &&
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// Sends only the head of a signed request announcing `length` bytes of
// body, and reads the status of the answer (0 when none came in 5 s).
int StatusForHead(const std::string& port, const std::string& head) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  if (::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(head.size())) {
    return 0;
  }
  std::string in;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (in.size() < 12 && Clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    in.append(buffer, static_cast<size_t>(n));
  }
  return in.size() >= 12 ? std::stoi(in.substr(9, 3)) : 0;
}

class FairShareTest : public LocalTest {
 protected:
  void SetUp() override {
    Register("alice");
    Register("bob", "bob");
    bob_key_ = KeyOf("bob");
    bob_project_ = CredsField("active_project_id", "bob");
    ASSERT_FALSE(bob_project_.empty());
    ASSERT_EQ(Zori({"kv", "set", "greeting", "hello"}, "bob").status, 0);
  }

  // On the same port: the profiles name it.
  void RestartWith(const std::vector<std::string>& flags) {
    std::string port = server_->port();
    ASSERT_EQ(server_->Stop(), 0);
    server_ = std::make_unique<LocalServer>(data_.path(), "127.0.0.1:" + port, flags);
    ASSERT_TRUE(server_->ok()) << server_->process().err();
  }

  // Bob's own small requests, each answered within kPrompt; the slowest
  // time is reported.
  void BobIsAnsweredPromptly() {
    const std::string base = "/projects/" + bob_project_;
    struct Case {
      const char* what;
      std::string method, path, body;
      bool sign;
    };
    const Case cases[] = {
        {"db query SELECT 1", "POST", base + "/db/query", R"({"sql":"SELECT 1"})", true},
        {"kv get", "GET", base + "/kv/greeting", "", true},
        {"health", "GET", "/health", "", false},
    };
    for (const Case& c : cases) {
      auto start = Clock::now();
      RawReply reply =
          c.sign ? Send(c.method, c.path, c.body, {"bob", &bob_key_}) : Unsigned(c.method, c.path);
      auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      EXPECT_EQ(reply.status, 200) << c.what << ": " << reply.body;
      EXPECT_LT(took, kPrompt) << c.what;
      std::printf("[ timing ] bob's %s: %lld ms\n", c.what, static_cast<long long>(took.count()));
    }
  }

  // Waits until the server has burnt `ticks` of CPU since `from`: the
  // slow work is under way. False after a generous bound.
  bool BusyFor(long from, long ticks) {
    return WaitUntil([&] { return CpuTicks(server_->process().pid()) - from >= ticks; },
                     std::chrono::seconds(8));
  }

  client::PrivateKey bob_key_;
  std::string bob_project_;
};

// Nine statements that each run until the 10 s interrupt used to fill
// the three workers three times over: bob waited 30 s for SELECT 1.
TEST_F(FairShareTest, NineSlowStatementsLeaveOtherUsersAWorker) {
  std::vector<std::thread> queries;
  for (int i = 0; i < 9; ++i) {
    queries.emplace_back([this] {
      Zori({"db", "query",
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
            "SELECT count(*) FROM c"});
    });
  }
  // Two workers burning CPU use half a second in a quarter of one.
  const long from = CpuTicks(server_->process().pid());
  EXPECT_TRUE(BusyFor(from, ::sysconf(_SC_CLK_TCK) / 2)) << "the statements never got going";
  BobIsAnsweredPromptly();
  // Stopping drops alice's statements still queued and interrupts the
  // running ones once the grace for answers in flight (5 s) is over: the
  // stop used to wait out each running statement's own 10 s.
  auto start = Clock::now();
  auto stopped = server_->Stop();
  EXPECT_EQ(stopped, 0) << server_->process().err();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  for (auto& q : queries) q.join();
  server_.reset();
}

// Each trigger used to hold a worker for 10 s waiting for the run; twelve
// of them against a service that never answers kept bob waiting 35 s.
TEST_F(FairShareTest, TriggersOfASilentServiceHoldNoWorker) {
  SilentService silent;
  ASSERT_NE(silent.port(), 0);
  RestartWith({"--service", "slow=127.0.0.1:" + std::to_string(silent.port())});
  std::vector<std::string> jobs;
  for (int i = 0; i < 12; ++i) {
    jobs.push_back(
        Json({"cron", "create", "job" + std::to_string(i), "0 0 1 1 *", "slow"}).GetString("id"));
  }
  std::vector<std::string> statuses(jobs.size());
  std::vector<std::thread> triggers;
  auto start = Clock::now();
  for (size_t i = 0; i < jobs.size(); ++i) {
    triggers.emplace_back([this, &jobs, &statuses, i] {
      statuses[i] = Json({"cron", "trigger", jobs[i]}).GetString("status");
    });
  }
  // The triggers are in once the server has sent the service their
  // requests; the runs are recorded as running.
  size_t running = 0;
  WaitUntil(
      [&] {
        running = 0;
        for (const auto& job : jobs) {
          RunResult runs = Zori({"cron", "runs", job});
          if (runs.out.find("running") != std::string::npos) ++running;
        }
        return running == jobs.size();
      },
      std::chrono::seconds(8));
  EXPECT_EQ(running, jobs.size());
  BobIsAnsweredPromptly();
  for (auto& t : triggers) t.join();
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  std::printf("[ timing ] twelve triggers answered after %lld ms\n",
              static_cast<long long>(took.count()));
  // Each answered when its wait was up, with the run still under way.
  for (const auto& status : statuses) EXPECT_EQ(status, "running");
}

// A value far beyond the limit is refused from the announced length,
// before a byte of it is read; one just over the limit after reading;
// one at the limit is stored.
TEST_F(FairShareTest, ValuesHaveALimit) {
  RestartWith({"--max-kv-value-mb", "1"});
  const std::string path = "/projects/" + bob_project_ + "/kv/big";
  client::PrivateKey key = KeyOf("bob");

  const std::string limit_body = R"({"value":")" + std::string(1 << 20, 'v') + "\"}";
  const std::string over_body = R"({"value":")" + std::string((1 << 20) + 1, 'v') + "\"}";
  RawReply over = Send("PUT", path, over_body, {"bob", &key});
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_NE(over.body.find("value is larger than 1048576 bytes"), std::string::npos) << over.body;
  RawReply at = Send("PUT", path, limit_body, {"bob", &key});
  EXPECT_EQ(at.status, 200) << at.body;
  EXPECT_NE(at.body.find(R"("size_bytes":1048576)"), std::string::npos) << at.body;

  // 100 MiB announced: 413 at once, the body never sent (what is checked
  // before a body is read is all in order, the signature aside).
  auto start = Clock::now();
  int huge = StatusForHead(server_->port(),
                           "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Username: bob\r\n" +
                               "X-Timestamp: " + std::to_string(client::UnixNow()) +
                               "\r\nX-Signature: AAAA\r\nContent-Type: application/json\r\n" +
                               "Content-Length: " + std::to_string(100 << 20) + "\r\n\r\n");
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  EXPECT_EQ(huge, 413);
  std::printf("[ timing ] 100 MiB value refused after %lld ms\n",
              static_cast<long long>(took.count()));
  BobIsAnsweredPromptly();
}

// Listing keys reads their stored sizes, not their values: listing large
// values costs the server next to no CPU (it used to read each value).
TEST_F(FairShareTest, ListingLargeValuesDoesNotReadThem) {
  const std::string base = "/projects/" + bob_project_ + "/kv";
  for (const char* name : {"a", "b", "c"}) {
    RawReply set = Send("PUT", base + "/" + name,
                        R"({"value":")" + std::string(16 << 20, 'v') + "\"}", {"bob", &bob_key_});
    ASSERT_EQ(set.status, 200) << set.body;
  }
  const long from = CpuTicks(server_->process().pid());
  for (int i = 0; i < 10; ++i) {
    RawReply list = Send("GET", base, "", {"bob", &bob_key_});
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find(R"("size_bytes":16777216)"), std::string::npos) << list.body;
  }
  const long used = CpuTicks(server_->process().pid()) - from;
  std::printf("[ timing ] ten listings of 48 MiB of values: %ld CPU ticks\n", used);
  // Reading the values would cost seconds of CPU; the listings, a few ticks.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 2);
}

}  // namespace
}  // namespace zori::testing
