// The transport against scripted loopback servers: what goes on the wire,
// how answers are read, and the exact texts of its failures.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/http.h"
#include "client/http_internal.h"
#include "support/process.h"
#include "support/raw_server.h"

namespace zori::client {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::RawConnection;
using testing::RawRequest;
using testing::RawServer;

std::string Reply(int status, const std::string& reason, const std::string& body,
                  const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

HttpRequest Req(const std::string& method, const std::string& url, BodySource body = {},
                Headers headers = {}) {
  HttpRequest req;
  req.method = method;
  auto parsed = ParseUrl(url);
  EXPECT_TRUE(parsed) << url;
  if (parsed) req.url = *parsed;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.timeout = 5s;
  return req;
}

// Proxies configured on the machine must not reroute these tests.
class HttpTransport : public ::testing::Test {
 protected:
  EnvOverride vars_[6] = {{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr},
                          {"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr},
                          {"NO_PROXY", nullptr},    {"no_proxy", nullptr}};
};

TEST_F(HttpTransport, SendsHeadersAndBodyAndReadsTheAnswer) {
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Write(Reply(201, "Created", "world", "X-Thing: a\r\n"));
  });
  auto response = Send(Req("POST", server.url("/p/a b?x=1"), BodySource::Bytes("hello"),
                           {{"x-username", "ana"}, {"Content-Type", "text/plain"}}));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->reason, "Created");
  EXPECT_EQ(response->Header("x-thing"), "a");
  EXPECT_EQ(response->content_length, 5u);
  auto body = response->ReadAll();
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "world");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RawRequest& r = requests[0];
  EXPECT_EQ(r.request_line, "POST /p/a%20b?x=1 HTTP/1.1");
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.Header("User-Agent"), "zori/" ZORI_VERSION);
  EXPECT_EQ(r.Header("Content-Length"), "5");
  EXPECT_EQ(r.Header("X-Username"), "ana");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "hello");
}

TEST_F(HttpTransport, ContentLengthOnlyWhereItBelongs) {
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 204 No Content\r\n\r\n");
  });
  struct Case {
    const char* method;
    BodySource body;
    const char* want;  // nullptr: no Content-Length header at all
  };
  const Case cases[] = {
      {"GET", BodySource::None(), nullptr},   {"DELETE", BodySource::None(), nullptr},
      {"POST", BodySource::None(), "0"},      {"PUT", BodySource::None(), "0"},
      {"PATCH", BodySource::None(), "0"},     {"POST", BodySource::Bytes(""), "0"},
      {"GET", BodySource::Bytes("abc"), "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + std::string(" with ") + std::to_string(c.body.size()) + " bytes");
    size_t before = server.requests().size();
    auto response = Send(Req(c.method, server.url("/x"), c.body));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 204);
    auto body = response->ReadAll();
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RawRequest& r = requests.back();
    if (c.want == nullptr) {
      EXPECT_FALSE(r.HasHeader("Content-Length")) << r.head;
    } else {
      EXPECT_EQ(r.Header("Content-Length"), c.want);
    }
  }
}

TEST_F(HttpTransport, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nwiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n",
       "wikipedia"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", "to the end"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"interim 100 skipped", "HTTP/1.1 100 Continue\r\n\r\n" + Reply(200, "OK", "after"), "after"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConnection& conn) {
      conn.ReadRequest();
      conn.Write(c.raw);
    });
    auto response = Send(Req("GET", server.url("/")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    std::string got;
    auto ok = response->ReadTo([&](std::string_view piece) -> Expected<void> {
      got.append(piece);
      return {};
    });
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(HttpTransport, ReadToStreamsALargeBodyAndStopsOnSinkError) {
  const std::string big(1 << 20, 'z');
  RawServer server([&](RawConnection& c) {
    c.ReadRequest();
    c.Write(Reply(200, "OK", big));
  });
  auto response = Send(Req("GET", server.url("/big")));
  ASSERT_TRUE(response);
  size_t total = 0;
  int pieces = 0;
  uint64_t last_done = 0;
  uint64_t last_total = 0;
  auto ok = response->ReadTo(
      [&](std::string_view piece) -> Expected<void> {
        total += piece.size();
        ++pieces;
        return {};
      },
      [&](uint64_t done, uint64_t all) {
        last_done = done;
        last_total = all;
      });
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(total, big.size());
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(last_done, big.size());
  EXPECT_EQ(last_total, big.size());

  auto again = Send(Req("GET", server.url("/big")));
  ASSERT_TRUE(again);
  auto stopped =
      again->ReadTo([](std::string_view) -> Expected<void> { return Fail("disk full"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "disk full");
}

TEST_F(HttpTransport, StreamsAFileUploadWithProgress) {
  testing::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i) + ",";
  testing::WriteTextFile(dir / "upload.bin", content);
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Write(Reply(200, "OK", "stored"));
  });
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  auto req = Req("PUT", server.url("/files/upload.bin"),
                 BodySource::File(dir / "upload.bin", content.size()));
  req.upload_progress = [&](uint64_t done, uint64_t total) { progress.emplace_back(done, total); };
  auto response = Send(std::move(req));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(requests[0].body, content);
  ASSERT_GT(progress.size(), 1u);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(progress.back().first, content.size());
  EXPECT_EQ(progress.back().second, content.size());
}

TEST_F(HttpTransport, FileShorterThanDeclaredIsAnError) {
  testing::TempDir dir;
  testing::WriteTextFile(dir / "short.bin", "12345");
  RawServer server([](RawConnection& c) { c.ReadRequest(); });
  auto response = Send(Req("PUT", server.url("/f"), BodySource::File(dir / "short.bin", 10)));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message,
            "Put \"" + server.url("/f") + "\": http: ContentLength=10 with Body length 5");
}

// On plain http a file goes out from windows of it mapped in turn.
TEST_F(HttpTransport, FileUploadsArriveWholeWhereverAMappedWindowEnds) {
  testing::TempDir dir;
  const size_t sizes[] = {1, kUploadWindow - 1, kUploadWindow, kUploadWindow + 1,
                          2 * kUploadWindow + 1};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string content(n, '\0');
    for (size_t i = 0; i < n; ++i) content[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    testing::WriteTextFile(dir / "up.bin", content);
    RawServer server([](RawConnection& c) {
      c.ReadRequest();
      c.Write(Reply(200, "OK", ""));
    });
    HttpRequest req = Req("PUT", server.url("/f"), BodySource::File(dir / "up.bin", n));
    // 16 MiB through a test server on a loaded machine (or under the
    // sanitizers) can take longer than the usual limit; no time-out is
    // under test here.
    req.timeout = 60s;
    auto response = Send(std::move(req));
    ASSERT_TRUE(response) << response.error().message;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(n));
    EXPECT_TRUE(requests[0].body == content);
  }
}

// A file cut short while it is being sent leaves its mapped pages behind
// nothing: the send fails with the short-body error rather than a crash.
TEST_F(HttpTransport, FileCutShortWhileSendingIsAnError) {
  testing::TempDir dir;
  const size_t size = 4 * kUploadWindow;
  testing::WriteTextFile(dir / "up.bin", std::string(size, 'u'));
  std::string path = dir / "up.bin";
  RawServer server([&](RawConnection& c) {
    // Takes the head and a little more, then leaves the rest waiting
    // in the socket buffers while the file shrinks under the sender.
    std::string got;
    char buf[16384];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    c.WaitForPeerClose();
  });
  auto response = Send(Req("PUT", server.url("/f"), BodySource::File(path, size)));
  ASSERT_FALSE(response);
  std::string prefix = "Put \"" + server.url("/f") +
                       "\": http: ContentLength=" + std::to_string(size) + " with Body length ";
  ASSERT_TRUE(response.error().message.starts_with(prefix)) << response.error().message;
  uint64_t sent = std::stoull(response.error().message.substr(prefix.size()));
  EXPECT_LT(sent, size);
}

// Serves "/start" with `status` towards "/next" and answers "/next" with 200.
struct RedirectCase {
  const char* name;
  int status;
  const char* method;
  BodySource body;
  const char* want_method;
  const char* want_body;
};

TEST_F(HttpTransport, FollowsRedirectsWithTheMethodRules) {
  testing::TempDir dir;
  testing::WriteTextFile(dir / "payload", "file-bytes");
  const RedirectCase cases[] = {
      {"302 turns POST into GET", 302, "POST", BodySource::Bytes("data"), "GET", ""},
      {"303 turns PUT into GET", 303, "PUT", BodySource::Bytes("data"), "GET", ""},
      {"301 keeps HEAD", 301, "HEAD", BodySource::None(), "HEAD", ""},
      {"307 keeps POST and body", 307, "POST", BodySource::Bytes("data"), "POST", "data"},
      {"308 re-sends a file", 308, "PUT", BodySource::File(dir / "payload", 10), "PUT",
       "file-bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConnection& conn) {
      RawRequest r = conn.ReadRequest();
      if (r.request_line.find(" /start ") != std::string::npos) {
        conn.Write(Reply(c.status, "Moved", "", "Location: /next\r\n"));
      } else {
        conn.Write(Reply(200, "OK", "landed"));
      }
    });
    auto response = Send(Req(c.method, server.url("/start"), c.body,
                             {{"X-Signature", "sig"}, {"Content-Type", "application/json"}}));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const RawRequest& second = requests[1];
    EXPECT_EQ(second.request_line, c.want_method + std::string(" /next HTTP/1.1"));
    EXPECT_EQ(second.body, c.want_body);
    EXPECT_EQ(second.Header("X-Signature"), "sig");
    EXPECT_EQ(second.Header("Referer"), server.url("/start"));
    bool body_kept = *c.want_body != '\0';
    EXPECT_EQ(second.HasHeader("Content-Type"), body_kept) << second.head;
    EXPECT_EQ(second.HasHeader("Content-Length"), body_kept) << second.head;
  }
}

TEST_F(HttpTransport, StopsAfterTenRedirects) {
  // "/rN" redirects to "/r(N+1)" until N reaches `limit`, which answers 200.
  std::atomic<int> limit{0};
  RawServer server([&](RawConnection& conn) {
    RawRequest r = conn.ReadRequest();
    int n = std::atoi(r.request_line.c_str() + r.request_line.find("/r") + 2);
    if (n < limit) {
      conn.Write(Reply(302, "Found", "", "Location: /r" + std::to_string(n + 1) + "\r\n"));
    } else {
      conn.Write(Reply(200, "OK", "end"));
    }
  });

  limit = 9;
  auto followed = Send(Req("GET", server.url("/r0")));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(server.requests().size(), 10u);

  limit = 1000;
  auto stopped = Send(Req("POST", server.url("/r0")));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Post \"/r10\": stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 20u);
}

TEST_F(HttpTransport, RedirectWithoutLocationIsTheAnswer) {
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Write(Reply(302, "Found", "nowhere"));
  });
  auto response = Send(Req("GET", server.url("/")));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->ReadAll().value_or("?"), "nowhere");
}

TEST_F(HttpTransport, RefusedConnectionNamesTheAddress) {
  int port = testing::ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  auto response = Send(Req("GET", url));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "Get \"" + url + "\": dial tcp 127.0.0.1:" +
                                          std::to_string(port) + ": connect: connection refused");

  // A name may stand for several addresses; whichever failed last is named.
  std::string by_name = "http://localhost:" + std::to_string(port) + "/";
  auto named = Send(Req("DELETE", by_name));
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().message.starts_with("Delete \"" + by_name + "\": dial tcp "))
      << named.error().message;
  EXPECT_TRUE(
      named.error().message.ends_with(":" + std::to_string(port) + ": connect: connection refused"))
      << named.error().message;
}

TEST_F(HttpTransport, TimesOutWaitingForHeaders) {
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.WaitForPeerClose();
  });
  auto req = Req("GET", server.url("/slow"));
  req.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto response = Send(std::move(req));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message,
            "Get \"" + server.url("/slow") +
                "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_GE(elapsed, 250ms);
  // The server holds the connection until we close it, so only the
  // deadline ends the call; the bound leaves a loaded machine room.
  EXPECT_LT(elapsed, 20s);
}

TEST_F(HttpTransport, TimesOutReadingTheBody) {
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    c.WaitForPeerClose();
  });
  auto req = Req("GET", server.url("/"));
  req.timeout = 300ms;
  auto response = Send(std::move(req));
  ASSERT_TRUE(response) << response.error().message;
  auto body = response->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_EQ(
      body.error().message,
      "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

TEST_F(HttpTransport, BrokenAnswersGiveTheReferenceTexts) {
  struct Case {
    const char* name;
    std::string raw;
    std::string send_error;  // empty: Send succeeds and the body read fails
    std::string body_error;
  };
  const Case cases[] = {
      {"closed before answering", "", "EOF", ""},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF", ""},
      {"garbage status line", "garbage\r\n\r\n",
       R"(net/http: HTTP/1.x transport connection broken: malformed HTTP response "garbage")", ""},
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n",
       R"(net/http: HTTP/1.x transport connection broken: malformed HTTP status code "2x0")", ""},
      {"bad version", "HTTQ/1.1 200 OK\r\n\r\n",
       R"(net/http: HTTP/1.x transport connection broken: malformed HTTP version "HTTQ/1.1")", ""},
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", "unexpected EOF"},
      {"closed mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", "",
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](RawConnection& conn) {
      conn.ReadRequest();
      conn.Write(c.raw);
    });
    auto response = Send(Req("GET", server.url("/x")));
    if (!c.send_error.empty()) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().message, "Get \"" + server.url("/x") + "\": " + c.send_error);
      continue;
    }
    ASSERT_TRUE(response) << response.error().message;
    auto body = response->ReadAll();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, c.body_error);
  }
}

// The cap is a parameter so that an endless body can be shown to stop at
// it without sending a gibibyte.
TEST_F(HttpTransport, ReadAllStopsAnEndlessBodyAtTheCap) {
  RawServer server([](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\n\r\n");
    const std::string chunk(64 << 10, 'x');
    while (c.Write(chunk)) {
    }
  });
  auto response = Send(Req("GET", server.url("/")));
  ASSERT_TRUE(response) << response.error().message;
  auto body = ReadAllUpTo(*response, 1 << 20);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "http: response body larger than 1048576 bytes");
  // A body that fits exactly is whole.
  RawServer exact([](RawConnection& c) {
    c.ReadRequest();
    c.Write(Reply(200, "OK", std::string(1000, 'y')));
  });
  response = Send(Req("GET", exact.url("/")));
  ASSERT_TRUE(response);
  EXPECT_EQ(ReadAllUpTo(*response, 1000).value_or("?"), std::string(1000, 'y'));
}

TEST_F(HttpTransport, RefusesUnsendableRequests) {
  auto ftp = Send(Req("GET", "ftp://127.0.0.1/x"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().message, R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
  auto opaque = Send(Req("GET", "localhost:9555/health"));
  ASSERT_FALSE(opaque);
  EXPECT_EQ(opaque.error().message,
            R"(Get "localhost:9555/health": unsupported protocol scheme "localhost")");
  auto injected = Send(Req("GET", "http://127.0.0.1:1/", {}, {{"X-A", "v\r\nX-B: w"}}));
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message,
            R"(Get "http://127.0.0.1:1/": net/http: invalid header field value for "X-A")");
}

TEST_F(HttpTransport, ForwardsPlainRequestsThroughTheProxy) {
  RawServer proxy([](RawConnection& c) {
    c.ReadRequest();
    c.Write(Reply(200, "OK", "via proxy"));
  });
  EnvOverride http("HTTP_PROXY",
                   ("http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port())).c_str());
  auto response = Send(Req("GET", "http://platform.test/health?x=1"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->ReadAll().value_or("?"), "via proxy");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "GET http://platform.test/health?x=1 HTTP/1.1");
  EXPECT_EQ(requests[0].Header("Host"), "platform.test");
  EXPECT_EQ(requests[0].Header("Proxy-Authorization"), "Basic dXNlcjpwQHNz");  // user:p@ss
}

TEST_F(HttpTransport, UnreachableProxyIsReportedAsSuch) {
  int port = testing::ClosedPort();
  EnvOverride http("HTTP_PROXY", ("127.0.0.1:" + std::to_string(port)).c_str());
  auto response = Send(Req("GET", "http://platform.test/x"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message,
            "Get \"http://platform.test/x\": proxyconnect tcp: dial tcp 127.0.0.1:" +
                std::to_string(port) + ": connect: connection refused");
}

// Throwaway certificates, made once for the suite with the openssl tool:
// a trusted CA, a leaf for localhost/platform.test/127.0.0.1, a leaf for
// another name, and a self-signed certificate nobody trusts.
class HttpsTransport : public HttpTransport {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    std::string script =
        "set -e; cd '" + dir_->path() +
        "'; "
        "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'; "
        "openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj '/CN=zori test CA'; "
        "openssl req $ec -keyout leaf.key -out leaf.csr -subj '/CN=leaf'; "
        "echo 'subjectAltName=DNS:localhost,DNS:platform.test,IP:127.0.0.1' > good.ext; "
        "echo 'subjectAltName=DNS:other.test,DNS:*.other.test' > other.ext; "
        "for n in good other; do openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key "
        "-CAcreateserial -days 2 -extfile $n.ext -out $n.pem; done; "
        "openssl req -x509 $ec -keyout self.key -out self.pem -days 2 -subj '/CN=localhost' "
        "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'";
    ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "could not make test certificates"; }

  static std::string File(const char* name) { return *dir_ / name; }
  static RawServer::Script Answer(std::string body) {
    return [body](RawConnection& c) {
      c.ReadRequest();
      c.Write(Reply(200, "OK", body));
    };
  }

  EnvOverride trust_{"SSL_CERT_FILE", File("ca.pem").c_str()};
  static inline testing::TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(HttpsTransport, TalksToATrustedServerByNameOrAddress) {
  RawServer server(Answer("secure"), File("good.pem"), File("leaf.key"));
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto response = Send(
        Req("GET", "https://" + std::string(host) + ":" + std::to_string(server.port()) + "/"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->ReadAll().value_or("?"), "secure");
  }
}

TEST_F(HttpsTransport, RefusesCertificatesItCannotTrust) {
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    const char* host;
    const char* cause;
  };
  const Case cases[] = {
      {"unknown authority", "self.pem", "self.key", "127.0.0.1",
       "x509: certificate signed by unknown authority"},
      {"other name", "other.pem", "leaf.key", "localhost",
       "x509: certificate is valid for other.test, *.other.test, not localhost"},
      {"no IP SANs", "other.pem", "leaf.key", "127.0.0.1",
       "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(Answer("never"), File(c.cert), File(c.key));
    std::string url = "https://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/";
    auto response = Send(Req("GET", url));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message,
              "Get \"" + url + "\": tls: failed to verify certificate: " + c.cause);
  }
}

TEST_F(HttpsTransport, TunnelsThroughTheProxyWithConnect) {
  RawServer target(Answer("tunnelled"), File("good.pem"), File("leaf.key"));
  RawServer proxy([&](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
    c.RelayTo(target.port());
  });
  EnvOverride https("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  std::string addr = "platform.test:" + std::to_string(target.port());
  auto response = Send(Req("GET", "https://" + addr + "/health"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->ReadAll().value_or("?"), "tunnelled");
  auto connects = proxy.requests();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].request_line, "CONNECT " + addr + " HTTP/1.1");
  EXPECT_EQ(connects[0].Header("Host"), addr);
  auto requests = target.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "GET /health HTTP/1.1");
  EXPECT_EQ(requests[0].Header("Host"), addr);
}

}  // namespace
}  // namespace zori::client

namespace zori::client {
namespace {

TEST_F(HttpsTransport, ASignedRequestIsNotRedirectedToPlainHttp) {
  RawServer plain([](RawConnection& c) {
    c.ReadRequest();
    c.Write(Reply(200, "OK", "plain"));
  });
  std::string target = plain.url("/next");
  RawServer secure(
      [&](RawConnection& c) {
        c.ReadRequest();
        c.Write(Reply(302, "Found", "", "Location: " + target + "\r\n"));
      },
      File("good.pem"), File("leaf.key"));
  std::string url = "https://127.0.0.1:" + std::to_string(secure.port()) + "/x";
  auto refused = Send(Req("DELETE", url, {}, {{"X-Username", "ana"}, {"X-Signature", "s"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Delete \"" + url + "\": refused redirect to \"" + target +
                                         "\": a signed request is not sent from https to "
                                         "plain http");
  EXPECT_EQ(plain.connections(), 0u);
  // Unsigned requests take that hop as before.
  auto followed = Send(Req("GET", url));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->ReadAll().value_or("?"), "plain");
}

}  // namespace
}  // namespace zori::client
