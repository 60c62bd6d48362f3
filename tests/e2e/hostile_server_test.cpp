// The built binary against servers that answer in ways no platform should:
// oversized and countless headers, bodies larger than anything worth
// holding, the loose heads of small servers, and redirects that try to
// carry a signed request somewhere else. Each ends in an answer or one
// error line and status 1, never an abort.

#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/raw_server.h"

namespace zori::testing {
namespace {

constexpr const char* kValueBody = R"({"key":"k","value":"v1"})";

std::string WithBody(std::string head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HostileServerTest : public E2eTest {
 protected:
  void LoginAt(const std::string& base_url) {
    client::Credentials creds = Login();
    creds.BaseURL = base_url;
    WriteTextFile(CredsFile(), client::SerializeCredentials(creds), 0600);
  }

  // `zori ARGS` against a server that reads the request and writes `raw`.
  RunResult RunAgainst(const std::string& raw, const std::vector<std::string>& args,
                       std::string* url = nullptr) {
    RawServer server([&](RawConnection& conn) {
      conn.ReadRequest();
      conn.Write(raw);
    });
    LoginAt(server.url());
    if (url) *url = server.url();
    return Run(args);
  }
};

TEST_F(HostileServerTest, HeadsOfAnySizeGiveTheAnswerOrATransportError) {
  const std::string line_error =
      "net/http: server response header line exceeded 65533 bytes; aborted";
  const std::string total_error =
      "net/http: server response headers exceeded 1048576 bytes; aborted";
  std::string many_headers;
  for (int i = 0; i < 100000; ++i) many_headers += "A: b\r\n";
  struct Case {
    std::string name;
    std::string extra;  // header lines added to a good answer
    std::string error;  // empty: the value is printed
  };
  const std::vector<Case> cases = {
      {"8 KiB value", "X-Big: " + std::string(8 << 10, 'v') + "\r\n", ""},
      {"8 KiB name", std::string(8 << 10, 'n') + ": v\r\n", ""},
      {"value at the line limit", "X: " + std::string(65533 - 3, 'v') + "\r\n", ""},
      {"value one byte over", "X: " + std::string(65533 - 2, 'v') + "\r\n", line_error},
      {"64 KiB value", "X-Big: " + std::string(64 << 10, 'v') + "\r\n", line_error},
      {"64 KiB name", std::string(64 << 10, 'n') + ": v\r\n", line_error},
      {"1 MiB value", "X-Big: " + std::string(1 << 20, 'v') + "\r\n", line_error},
      {"1 MiB name", std::string(1 << 20, 'n') + ": v\r\n", line_error},
      {"over 1 MiB in lines that fit",
       [] {
         std::string lines;
         for (int i = 0; i < 20; ++i) lines += "X: " + std::string(60 << 10, 'v') + "\r\n";
         return lines;
       }(),
       total_error},
      {"100,000 headers", many_headers, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url;
    RunResult r =
        RunAgainst(WithBody("HTTP/1.1 200 OK\r\n" + c.extra, kValueBody), {"kv", "get", "k"}, &url);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "v1\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Get \"" + url + "/projects/proj1/kv/k\": " + c.error + "\n");
    }
  }
}

// Whatever the answer says, nothing over the cap is read into memory, and
// no more of it than arrives.
TEST_F(HostileServerTest, BodiesOverTheCapAreRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n{";
  RunResult r = RunAgainst(head, {"kv", "set", "k", "v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error reading response: http: response body larger than 1073741824 bytes\n");

  r = RunAgainst(head, {"kv", "get", "k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "http: response body larger than 1073741824 bytes\n");
}

TEST_F(HostileServerTest, LooseHeadsOfSmallServersAreRead) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no reason phrase", WithBody("HTTP/1.1 200\r\n", kValueBody), 0, "v1\n", ""},
      {"bare LF",
       "HTTP/1.1 200 OK\nContent-Type: application/json\nContent-Length: 24\n\n" +
           std::string(kValueBody),
       0, "v1\n", ""},
      {"bare LF and CRLF mixed",
       "HTTP/1.1 200 OK\r\nContent-Length: 24\n\r\n" + std::string(kValueBody), 0, "v1\n", ""},
      {"both, HTTP/1.0", "HTTP/1.0 200\nContent-Length: 24\n\n" + std::string(kValueBody), 0,
       "v1\n", ""},
      {"error status without reason", "HTTP/1.1 404\nContent-Length: 4\n\nnope", 1, "",
       "HTTP 404: nope\n"},
      {"chunked after a bare-LF head",
       "HTTP/1.1 200\nTransfer-Encoding: chunked\n\n18\r\n" + std::string(kValueBody) +
           "\r\n0\r\n\r\n",
       0, "v1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunAgainst(c.raw, {"kv", "get", "k"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A redirect that leaves the origin takes neither the signature nor the
// name with it; one within it behaves as it always has.
TEST_F(HostileServerTest, RedirectsCarryTheSignatureOnlyWithinTheOrigin) {
  RawServer other([](RawConnection& conn) {
    conn.ReadRequest();
    conn.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  std::string other_url = other.url("/elsewhere");
  RawServer first([&](RawConnection& conn) {
    RawRequest req = conn.ReadRequest();
    if (req.request_line.starts_with("DELETE /same")) {
      conn.Write("HTTP/1.1 204 No Content\r\n\r\n");
      return;
    }
    std::string target =
        req.request_line.find("/kv/away") != std::string::npos ? other_url : "/same";
    conn.Write("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target +
               "\r\nContent-Length: 0\r\n\r\n");
  });
  LoginAt(first.url());
  const char* kSigned[] = {"X-Username", "X-Timestamp", "X-Signature"};

  RunResult r = Run({"kv", "delete", "here"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(first.requests().size(), 2u);
  RawRequest same = first.requests()[1];
  EXPECT_EQ(same.request_line, "DELETE /same HTTP/1.1");
  for (const char* name : kSigned) {
    EXPECT_EQ(same.Header(name), first.requests()[0].Header(name)) << name;
    EXPECT_NE(same.Header(name), "") << name;
  }

  r = Run({"kv", "delete", "away"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "deleted\n");
  ASSERT_EQ(other.requests().size(), 1u);
  RawRequest moved = other.requests()[0];
  EXPECT_EQ(moved.request_line, "DELETE /elsewhere HTTP/1.1");
  for (const char* name : kSigned) EXPECT_FALSE(moved.HasHeader(name)) << name;
}

}  // namespace
}  // namespace zori::testing
