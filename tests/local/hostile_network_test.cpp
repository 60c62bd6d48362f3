// zori-local against clients that do not play fair: bodies announced but
// never sent, signatures that cannot be right, floods of idle connections,
// slow work that must not hold up everyone else, and requests a web page
// could make from another site. Each talks raw HTTP over a plain socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "client/keys.h"
#include "local/local_platform.h"
#include "support/process.h"
#include "support/wait.h"

namespace zori::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One client connection with bounded waits.
class RawClient {
 public:
  explicit RawClient(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer (head and Content-Length body); its status, or 0
  // when none came within `timeout` or the server closed first.
  int ReadStatus(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        size_t at = Lower(in_.substr(0, end)).find("content-length:");
        if (at != std::string::npos) length = std::stoul(in_.substr(at + 15));
        if (in_.size() >= end + 4 + length) {
          int status = in_.size() > 12 ? std::stoi(in_.substr(9, 3)) : 0;
          body_ = in_.substr(end + 4, length);
          in_.erase(0, end + 4 + length);
          return status;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
      char buffer[8192];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return 0;
      in_.append(buffer, static_cast<size_t>(n));
    }
  }

  // True when the server closed the connection within `timeout`.
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[256];
    return ::recv(fd_, buffer, sizeof buffer, 0) <= 0;
  }

  const std::string& body() const { return body_; }

 private:
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  int fd_ = -1;
  std::string in_;
  std::string body_;
};

class HostileTest : public LocalTest {
 protected:
  // The server again, with these flags and (when above 0) this limit on
  // open descriptors.
  void RestartWith(const std::vector<std::string>& flags, int fd_limit = 0) {
    ASSERT_EQ(server_->Stop(), 0);
    server_ = std::make_unique<LocalServer>(data_.path(), "127.0.0.1:0", flags, fd_limit);
    ASSERT_TRUE(server_->ok()) << server_->process().err();
  }

  // The head of a request signed as `user` now (or at `timestamp`) with a
  // signature over a body that is never sent, so it cannot verify; what
  // comes before the body is all in order.
  std::string SignedHead(const std::string& method, const std::string& path,
                         const std::string& user, uint64_t length, int64_t timestamp = 0) {
    client::PrivateKey key = KeyOf();
    int64_t ts = timestamp ? timestamp : client::UnixNow();
    std::string message =
        method + "\n" + path + "\n" + std::to_string(ts) + "\n" + HexLower(Sha256("never sent"));
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Username: " + user +
           "\r\nX-Timestamp: " + std::to_string(ts) +
           "\r\nX-Signature: " + Base64Encode(client::SignBytes(key, message)) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }
};

constexpr uint64_t kGiB = uint64_t{1} << 30;

// A body that is announced is refused from the header alone: the answer
// comes while the client has sent none of it.
TEST_F(HostileTest, BodiesAreRefusedBeforeTheyAreRead) {
  Register("alice");
  int64_t stale = client::UnixNow() - 3600;
  struct Case {
    std::string name;
    std::string head;
    int status;
  } cases[] = {
      {"unsigned route, huge body",
       "POST /auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(kGiB) + "\r\n\r\n",
       413},
      {"unsigned route, just over the small limit",
       "POST /auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 65537\r\n\r\n",
       413},
      {"unknown path, huge body",
       "PUT /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kGiB) +
           "\r\n\r\n",
       413},
      {"signed route without a signature",
       "POST /projects HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " +
           std::to_string(kGiB) + "\r\n\r\n",
       401},
      {"unknown user", SignedHead("POST", "/projects", "mallory", kGiB), 401},
      {"stale timestamp", SignedHead("POST", "/projects", "alice", kGiB, stale), 401},
      {"signed but over the body limit", SignedHead("POST", "/projects", "alice", 2 * kGiB), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Write(c.head));
    EXPECT_EQ(client.ReadStatus(std::chrono::seconds(5)), c.status) << client.body();
    // The body was never read, so the connection cannot carry another request.
    EXPECT_TRUE(client.ClosedWithin(std::chrono::seconds(5)));
  }
  // A signed header that is in order lets the body in, and the signature
  // over it is still checked.
  RawClient client(server_->port());
  ASSERT_TRUE(client.Write(SignedHead("POST", "/projects", "alice", 2) + "{}"));
  EXPECT_EQ(client.ReadStatus(), 401) << client.body();
}

TEST_F(HostileTest, BodiesInMemoryShareOneCap) {
  Register("alice");
  RestartWith({"--body-memory-mb", "1"});
  // Two bodies of 600 KiB do not fit in 1 MiB at once: the second waits
  // for nothing and gets 503 while the first is still arriving.
  uint64_t size = 600 * 1024;
  RawClient first(server_->port());
  ASSERT_TRUE(first.Write(SignedHead("POST", "/projects", "alice", size) + "{"));
  RawClient second(server_->port());
  ASSERT_TRUE(second.Write(SignedHead("POST", "/projects", "alice", size)));
  EXPECT_EQ(second.ReadStatus(std::chrono::seconds(5)), 503) << second.body();

  // Once the first request is gone its share comes back.
  ASSERT_TRUE(first.Write(std::string(size - 1, ' ')));
  EXPECT_EQ(first.ReadStatus(), 401);
  RawClient third(server_->port());
  ASSERT_TRUE(third.Write(SignedHead("POST", "/projects", "alice", size) + std::string(size, ' ')));
  EXPECT_EQ(third.ReadStatus(), 401) << third.body();
}

// With few descriptors, idle connections (that never sent a request) give
// way to new clients instead of locking them out.
TEST_F(HostileTest, IdleConnectionsDoNotLockOutNewClients) {
  RestartWith({}, 64);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 80; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->ok());
  }
  for (int round = 0; round < 3; ++round) {
    RawClient fresh(server_->port());
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(fresh.Write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(fresh.ReadStatus(std::chrono::seconds(5)), 200) << "round " << round;
  }
  // The oldest idle ones were closed to make the room.
  EXPECT_TRUE(idle.front()->ClosedWithin(std::chrono::seconds(2)));
}

// A relayed request is unsigned: its body is held to the relay's own
// limit, from its announced length or, chunked, at the limit, and the
// message that would carry it to a connector must fit the memory budget.
TEST_F(HostileTest, RelayBodiesAreBoundedBeforeTheyAreRead) {
  Register("alice");
  Ok({"project", "create", "demo", "--use"});
  std::string project = CredsField("active_project_id");
  Ok({"tunnel", "create", "web", "--address", "127.0.0.1:9"});
  Ok({"domain", "create", "webapp", "--type", "tunnel", "--tunnel", "web"});
  RestartWith({"--max-relay-body-mb", "1", "--body-memory-mb", "1"});
  // The tunnel's own origin and a domain relayed to it (the API's /t/
  // path only redirects there).
  const std::string origin = "POST /up HTTP/1.1\r\nHost: web--" + project + ".localhost\r\n";
  const std::string domain = "POST /up HTTP/1.1\r\nHost: webapp.localhost\r\n";
  for (const std::string& start : {origin, domain}) {
    SCOPED_TRACE(start);
    RawClient announced(server_->port());
    ASSERT_TRUE(announced.Write(start + "Content-Length: 2000000\r\n\r\n"));
    EXPECT_EQ(announced.ReadStatus(std::chrono::seconds(5)), 413) << announced.body();

    RawClient chunked(server_->port());
    ASSERT_TRUE(chunked.Write(start + "Transfer-Encoding: chunked\r\n\r\n"));
    std::string piece(64 * 1024, 'x');
    int status = 0;
    // 2 MiB in 64 KiB chunks; the answer comes once the limit is passed.
    for (int i = 0; i < 32 && status == 0; ++i) {
      if (!chunked.Write("10000\r\n" + piece + "\r\n")) break;
    }
    status = chunked.ReadStatus(std::chrono::seconds(5));
    EXPECT_EQ(status, 413) << chunked.body();
  }
  // 700 KiB fits the relay's limit, but not again as Base64 beside itself
  // in 1 MiB of memory: 503, where it used to be passed on (here: 502, no
  // connector).
  RawClient fits(server_->port());
  ASSERT_TRUE(fits.Write(origin + "Content-Length: 716800\r\n\r\n" + std::string(716800, 'x')));
  EXPECT_EQ(fits.ReadStatus(), 503) << fits.body();
}

// Many connections from one address, each sending the head of a body and
// then a byte now and then, held every descriptor: no one else
// got in. Past its share of connections a client is served only a signed
// request or /health, so both still answer while the attack goes on.
TEST_F(HostileTest, ATricklingFloodLocksNoOneOut) {
  RestartWith({"--max-client-connections", "16"}, 128);
  Register("alice");
  Ok({"project", "create", "demo", "--use"});
  Ok({"kv", "set", "greeting", "hello"});
  const std::string trickle =
      "POST /auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 60000\r\n\r\n{";
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 300; ++i) {
    auto client = std::make_unique<RawClient>(server_->port());
    if (!client->ok()) continue;
    client->Write(trickle);
    flood.push_back(std::move(client));
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (auto& client : flood) client->Write(" ");
    RawClient health(server_->port());
    ASSERT_TRUE(health.ok());
    ASSERT_TRUE(health.Write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(health.ReadStatus(std::chrono::seconds(5)), 200);
    RunResult got = Zori({"kv", "get", "greeting"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "hello\n");
  }
}

// A head or a body that trickles in loses its connection: the head gets
// 10 s in all, a body 10 s and then a second for every 1024 bytes.
TEST_F(HostileTest, TricklingHeadsAndBodiesAreCut) {
  RawClient head(server_->port());
  ASSERT_TRUE(head.Write("POST /auth/register HTTP/1.1\r\n"));
  RawClient body(server_->port());
  ASSERT_TRUE(body.Write(
      "POST /auth/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"));
  auto start = Clock::now();
  bool head_cut = false, body_cut = false;
  // A byte a second each, for at most 20 s (they used to last 300 s).
  while (!(head_cut && body_cut) && Clock::now() - start < std::chrono::seconds(20)) {
    if (!head_cut) head_cut = !head.Write("X") || head.ClosedWithin(std::chrono::milliseconds(500));
    if (!body_cut) {
      body_cut = !body.Write("1\r\n \r\n") || body.ClosedWithin(std::chrono::milliseconds(500));
    }
  }
  EXPECT_TRUE(head_cut);
  EXPECT_TRUE(body_cut);
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(9));
}

// A statement that runs for seconds does not hold up anyone else.
TEST_F(HostileTest, HealthAnswersWhileALongQueryRuns) {
  Register("alice");
  std::atomic<bool> query_done = false;
  std::thread query([&] {
    Zori({"db", "query",
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
          "SELECT count(*) FROM c"});
    query_done = true;
  });
  // The query is running once the server burns CPU on it: an idle server
  // spends next to none, so a quarter of a second shows the worker at it.
  const long start_ticks = CpuTicks(server_->process().pid());
  const long quarter_second = ::sysconf(_SC_CLK_TCK) / 4;
  WaitUntil(
      [&] {
        return CpuTicks(server_->process().pid()) - start_ticks >= quarter_second || query_done;
      },
      std::chrono::seconds(8));
  // Not an ASSERT: the query's thread must still be joined below.
  EXPECT_GE(CpuTicks(server_->process().pid()) - start_ticks, quarter_second)
      << "the query never got going";
  for (int i = 0; i < 3; ++i) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.Write("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(client.ReadStatus(std::chrono::seconds(5)), 200);
  }
  EXPECT_FALSE(query_done) << "the query ended before health was asked; nothing was shown";
  RunResult other = Zori({"project", "list"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_FALSE(query_done);
  query.join();
}

TEST_F(HostileTest, RequestsFromOtherSitesAreRefused) {
  RestartWith({"--allow-host", "dev.example"});
  const std::string port = server_->port();
  std::string json = R"({"username":"eve","public_key":"x"})";
  auto post = [&](const std::string& extra, const std::string& type) {
    return "POST /auth/register HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + extra +
           "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\n\r\n" + json;
  };
  auto health = [](const std::string& host) {
    return "GET /health HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"rebound name", health("attacker.example:" + port), 421},
      {"rebound name without port", health("attacker.example"), 421},
      {"name ending like localhost", health("evil-localhost:" + port), 421},
      {"loopback address", health("127.0.0.1:" + port), 200},
      {"localhost", health("LOCALHOST:" + port), 200},
      {"v6 loopback", health("[::1]:" + port), 200},
      // Accepted, and served by that tunnel alone: there is none here.
      {"a tunnel's own name", health("web--prj_1.localhost:" + port), 404},
      {"an allowed name", health("dev.example:" + port), 200},
      {"foreign origin", post("Origin: http://attacker.example\r\n", "application/json"), 403},
      {"own origin on the API",
       post("Origin: http://127.0.0.1:" + port + "\r\n", "application/json"), 403},
      {"page reading health",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://attacker.example\r\n\r\n", 200},
      {"text posted by a page", post("", "text/plain"), 415},
      {"form posted by a page", post("", "application/x-www-form-urlencoded"), 415},
      {"multipart form", post("", "multipart/form-data; boundary=x"), 415},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    ASSERT_TRUE(client.Write(c.request));
    EXPECT_EQ(client.ReadStatus(), c.status) << client.body();
  }
  // None of the refused posts made anyone a user: the first to register
  // still becomes the administrator.
  Register("alice");
  EXPECT_NE(Ok({"auth", "whoami"}).out.find("Admin:           true\n"), std::string::npos);
}

}  // namespace
}  // namespace zori::testing
