// ZORI_DEBUG=1: one line on standard error as each request leaves and one
// as it ends; without the variable, not a byte more.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/e2e.h"
#include "support/raw_server.h"

namespace zori::testing {
namespace {

// Holds the one step the tests share: a run of the program with the trace turned on for that run
// alone.
class TraceTest : public E2eTest {
 protected:
  // Sets the variable, runs, then erases it again, so a test can compare a traced run with a plain
  // Run made before or after it in the same environment.
  RunResult Traced(const std::vector<std::string>& args) {
    env_["ZORI_DEBUG"] = "1";
    RunResult r = Run(args);
    env_.erase("ZORI_DEBUG");
    return r;
  }
};

std::string Escaped(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

TEST_F(TraceTest, SignedRequestWritesItsTwoLinesAndNothingElseChanges) {
  Login("alice", "proj1", "work");
  env_["ZORI_PROFILE"] = "work";
  platform_.On("GET", "/projects/proj1/kv", Reply::Json(200, R"({"entries":[]})"));

  // The plain run is the baseline: its standard output must come back unchanged with the trace on,
  // and its empty standard error shows that the lines below come from the variable.
  RunResult plain = Run({"kv", "list", "--prefix", "a b"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");

  RunResult traced = Traced({"kv", "list", "--prefix", "a b"});
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.out, plain.out);

  RecordedRequest req = platform_.requests().back();
  // Without a query here the expected line could not show that the trace prints the full target,
  // query included.
  ASSERT_NE(req.raw_query, "");
  // regex_match has to cover the whole of standard error, so a third line or a stray byte fails
  // the test. The 14 bytes are the length of {"entries":[]}; only the duration is left open.
  std::regex expected("zori: > GET " + Escaped(platform_.base_url() + req.target) +
                      " profile=work signed\n"
                      "zori: < 200 14 bytes [0-9]+ ms\n");
  EXPECT_TRUE(std::regex_match(traced.err, expected)) << traced.err;
  // A signed request carries its signature in a header, and the trace says just "signed": the
  // value must not appear in it.
  std::string signature = req.Header("X-Signature");
  ASSERT_FALSE(signature.empty());
  EXPECT_EQ(traced.err.find(signature), std::string::npos);
}

TEST_F(TraceTest, UnsignedHealthCheckIsMarkedUnsigned) {
  env_["ZORI_BASE_URL"] = platform_.base_url();
  platform_.On("GET", "/health", Reply::Json(200, R"({"status":"ok"})"));
  RunResult r = Traced({"health"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::regex expected("zori: > GET " + Escaped(platform_.base_url()) +
                      "/health profile=\\(default\\) unsigned\n"
                      "zori: < 200 15 bytes [0-9]+ ms\n");
  EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
}

TEST_F(TraceTest, EachRedirectHopHasItsOwnLines) {
  Login();
  platform_.On("GET", "/projects/proj1/kv/old",
               Reply{307, "", {{"Location", "/projects/proj1/kv/new"}}});
  platform_.On("GET", "/projects/proj1/kv/new", Reply::Json(200, R"({"value":"v"})"));
  RunResult r = Traced({"kv", "get", "old"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "v\n");
  std::string base = Escaped(platform_.base_url());
  // Two requests give four lines in strict order, the 307 with 0 bytes before the second request
  // leaves. Both hops are marked signed, and the 13 bytes are {"value":"v"}.
  std::regex expected("zori: > GET " + base +
                      "/projects/proj1/kv/old profile=\\(default\\) signed\n"
                      "zori: < 307 0 bytes [0-9]+ ms\n"
                      "zori: > GET " +
                      base +
                      "/projects/proj1/kv/new profile=\\(default\\) signed\n"
                      "zori: < 200 13 bytes [0-9]+ ms\n");
  EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
}

TEST_F(TraceTest, TransportFailureEndsWithAnErrorLineBeforeTheUsualMessage) {
  // A loopback port that was just free: nobody listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  env_["ZORI_BASE_URL"] = url;

  // Run untraced first to learn the usual message. The traced run must print the request line, the
  // error line and then exactly that message, with the same status and output.
  RunResult plain = Run({"health"});
  ASSERT_EQ(plain.status, 1);
  RunResult traced = Traced({"health"});
  EXPECT_EQ(traced.status, 1);
  EXPECT_EQ(traced.out, plain.out);
  std::regex expected("zori: > GET " + Escaped(url) +
                      "/health profile=\\(default\\) unsigned\n"
                      "zori: < error [0-9]+ ms: [^\n]*connection refused\n" +
                      Escaped(plain.err));
  EXPECT_TRUE(std::regex_match(traced.err, expected)) << traced.err;
}

TEST_F(TraceTest, BodyCutShortEndsWithTheBytesReadAndTheError) {
  RawServer server([](RawConnection& conn) {
    conn.ReadRequest();
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  env_["ZORI_BASE_URL"] = server.url();
  RunResult r = Traced({"health"});
  EXPECT_EQ(r.status, 1);
  // The service declares 100 bytes and sends 10, so the end line carries both the status already
  // received and the read error. The last [^\n]*\n takes the usual one-line message after it.
  std::regex expected("zori: > GET " + Escaped(server.url()) +
                      "/health profile=\\(default\\) unsigned\n"
                      "zori: < 200 10 bytes [0-9]+ ms error: unexpected EOF\n[^\n]*\n");
  EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
}

TEST_F(TraceTest, CompletionStaysSilentWithTheTraceOn) {
  Login("alice", "proj1", "work");
  env_["ZORI_PROFILE"] = "work";
  platform_.On("GET", "/projects", Reply::Json(200, R"([{"id":"p-1","name":"demo"}])"));
  RunResult r = Traced({"__complete", "project", "use", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The completion found p-1, so a request did go out with the trace on, and still standard error
  // stayed empty.
  EXPECT_NE(r.out.find("p-1"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zori::testing
