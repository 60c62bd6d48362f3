/*
 * Runs the `health` command against a scripted HTTP server and checks its unsigned GET, the
 * printing of its answers and the reporting of network failures. Most tests queue an answer on
 * platform_, run the command, then compare exit status, stdout and stderr. The base URL comes from
 * Login() or from ZORI_BASE_URL in env_, and one test sets neither. The last two tests bypass
 * platform_ and use raw sockets to get a port that refuses or stays silent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/e2e.h"

namespace zori::testing {
namespace {

class HealthTest : public E2eTest {};

TEST_F(HealthTest, PrintsTheHealthDocumentIndentedAndUnsigned) {
  // With credentials present the request could be signed, which gives the missing-header checks
  // below their meaning.
  Login();
  // Compact and out of key order, so the expected output proves both the sorting and the two-space
  // indent.
  platform_.On("GET", "/health", Reply::Json(200, R"({"status":"ok","db":{"up":true},"a":1})"));
  RunResult r = Run({"health"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"a\": 1,\n  \"db\": {\n    \"up\": true\n  },\n  \"status\": \"ok\"\n}\n");
  EXPECT_EQ(r.err, "");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/health");
  EXPECT_FALSE(req.HasHeader("X-Signature"));
  EXPECT_FALSE(req.HasHeader("X-Username"));
}

TEST_F(HealthTest, ExtraWordsAreIgnored) {
  env_["ZORI_BASE_URL"] = platform_.base_url();
  platform_.On("GET", "/health", Reply::Json(200, "{}"));
  RunResult r = Run({"health", "extra", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
}

TEST_F(HealthTest, ErrorStatusPrintsBodyToStdoutAndExitsOne) {
  env_["ZORI_BASE_URL"] = platform_.base_url();
  // A body that is not JSON is printed as it came, with a newline added.
  platform_.On("GET", "/health", Reply::Text(503, "<html>down</html>"));
  RunResult r = Run({"health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<html>down</html>\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(HealthTest, NoContentPrintsDone) {
  env_["ZORI_BASE_URL"] = platform_.base_url();
  platform_.On("GET", "/health", Reply{204, "", {}});
  RunResult r = Run({"health"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Done.\n");
}

TEST_F(HealthTest, BaseUrlPathPrefixIsKept) {
  // The command's path is appended to the base URL's own path: /api/v1 plus /health.
  env_["ZORI_BASE_URL"] = platform_.base_url() + "/api/v1";
  platform_.On("GET", "/api/v1/health", Reply::Json(200, "{}"));
  RunResult r = Run({"health"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(HealthTest, WithoutCredentialsOrEnvironmentSaysHowToRegister) {
  RunResult r = Run({"health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no credentials found; run: zori auth register --profile <name>\n");
}

TEST_F(HealthTest, RefusedConnectionIsATransportError) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and bind picks a free port, which getsockname then writes back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  env_["ZORI_BASE_URL"] = base;
  RunResult r = Run({"health"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Get \"" + base + "/health\": dial tcp 127.0.0.1:" + std::to_string(port) +
                       ": connect: connection refused\n");
}

TEST_F(HealthTest, SilentServerTimesOutAfterFiveSeconds) {
  // Accepts connections (the kernel does) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 8);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  env_["ZORI_BASE_URL"] = base;
  auto start = std::chrono::steady_clock::now();
  // The listening socket must stay open until the command returns; closing it earlier would end
  // the wait before the deadline.
  RunResult r = Run({"health"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Get \"" + base +
                       "/health\": context deadline exceeded (Client.Timeout exceeded while "
                       "awaiting headers)\n");
  // Leaves 100 ms of slack below the five seconds.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  // Nothing but the deadline ends it; under 25 s it cannot have been the
  // 30 s that other calls get, however loaded the machine.
  EXPECT_LT(elapsed, std::chrono::seconds(25));
}

}  // namespace
}  // namespace zori::testing
