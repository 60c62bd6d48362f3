// The connector's asynchronous dial against scripted loopback servers:
// direct, through a proxy, with verified TLS, and abandoned half-way.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "support/fake_tunnel_server.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "tunnel/net.h"

namespace zori::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::EnvOverride;
using testing::RawConnection;
using testing::RawServer;

class AsyncDialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The TLS test server may still write to a connection the test has
    // already dropped.
    ::signal(SIGPIPE, SIG_IGN);
    dir_ = new testing::TempDir();
    certs_ok_ = testing::MakeTestCertificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string File(const char* name) { return *dir_ / name; }

  struct Outcome {
    client::TransportResult<client::Dialed> result = client::TransportFail("never finished");
    int calls = 0;
  };

  // Dials `url` on the fixture's loop (which outlives the streams dialled);
  // a cancel after `cancel_after` when given.
  Outcome Dial(const std::string& url, client::PlainProxyMode mode,
               std::optional<std::chrono::milliseconds> cancel_after = std::nullopt) {
    Outcome outcome;
    boost::asio::io_context& ioc = ioc_;
    ioc.restart();
    auto target = client::ParseUrl(url);
    EXPECT_TRUE(target) << url;
    auto dial = AsyncDial::Start(ioc, *target, mode, [&](auto result) {
      outcome.result = std::move(result);
      ++outcome.calls;
    });
    boost::asio::steady_timer timer(ioc);
    if (cancel_after) {
      timer.expires_after(*cancel_after);
      timer.async_wait([dial](const boost::system::error_code& ec) {
        if (!ec) dial->Cancel();
      });
    }
    ioc.run_for(5s);
    return outcome;
  }

  boost::asio::io_context ioc_;
  EnvOverride vars_[7] = {{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr},
                          {"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr},
                          {"NO_PROXY", nullptr},    {"no_proxy", nullptr},
                          {"SSL_CERT_DIR", nullptr}};
  static inline testing::TempDir* dir_ = nullptr;
  static inline bool certs_ok_ = false;
};

TEST_F(AsyncDialTest, ConnectsDirectlyOrReportsTheRefusal) {
  RawServer server([](RawConnection& c) { c.WaitForPeerClose(); });
  Outcome ok = Dial("ws://127.0.0.1:" + std::to_string(server.port()) + "/x",
                    client::PlainProxyMode::kConnect);
  ASSERT_TRUE(ok.result) << ok.result.error().cause;
  EXPECT_EQ(ok.calls, 1);
  EXPECT_EQ(ok.result->stream->tls(), nullptr);

  int closed = testing::ClosedPort();
  Outcome refused =
      Dial("ws://127.0.0.1:" + std::to_string(closed), client::PlainProxyMode::kConnect);
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().cause,
            "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
}

TEST_F(AsyncDialTest, VerifiesTheServerCertificate) {
  ASSERT_TRUE(certs_ok_);
  EnvOverride trust("SSL_CERT_FILE", File("ca.pem").c_str());
  RawServer good([](RawConnection& c) { c.WaitForPeerClose(); }, File("good.pem"),
                 File("leaf.key"));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Outcome ok = Dial("wss://" + std::string(host) + ":" + std::to_string(good.port()),
                      client::PlainProxyMode::kConnect);
    ASSERT_TRUE(ok.result) << ok.result.error().cause;
    EXPECT_NE(ok.result->stream->tls(), nullptr);
  }
  RawServer self([](RawConnection& c) { c.WaitForPeerClose(); }, File("self.pem"),
                 File("self.key"));
  Outcome bad =
      Dial("wss://localhost:" + std::to_string(self.port()), client::PlainProxyMode::kConnect);
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().cause,
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");
}

TEST_F(AsyncDialTest, CancelEndsAStalledDialAsATimeout) {
  // A TLS handshake the server never answers.
  RawServer mute([](RawConnection& c) { c.WaitForPeerClose(); });
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = Dial("wss://127.0.0.1:" + std::to_string(mute.port()),
                         client::PlainProxyMode::kConnect, 150ms);
  ASSERT_FALSE(outcome.result);
  EXPECT_TRUE(outcome.result.error().timeout);
  EXPECT_EQ(outcome.calls, 1);
  // The server never answers, so only the cancel can end the dial; the
  // bound leaves a loaded machine room and stays under the 45 s a dial
  // and handshake get otherwise.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(AsyncDialTest, GoesThroughTheProxyByConnectOrForwarding) {
  ASSERT_TRUE(certs_ok_);
  EnvOverride trust("SSL_CERT_FILE", File("ca.pem").c_str());
  RawServer target([](RawConnection& c) { c.WaitForPeerClose(); }, File("good.pem"),
                   File("leaf.key"));
  RawServer proxy([&](RawConnection& c) {
    if (c.ReadRequest().request_line.starts_with("CONNECT ")) {
      c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
      c.RelayTo(target.port());
    }
  });
  std::string proxy_url = "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port());
  EnvOverride http("HTTP_PROXY", proxy_url.c_str());
  EnvOverride https("HTTPS_PROXY", proxy_url.c_str());

  std::string addr = "platform.test:" + std::to_string(target.port());
  Outcome tls = Dial("wss://" + addr + "/ws", client::PlainProxyMode::kConnect);
  ASSERT_TRUE(tls.result) << tls.result.error().cause;
  EXPECT_NE(tls.result->stream->tls(), nullptr);
  EXPECT_TRUE(tls.result->proxy_authorization.empty());
  tls.result->stream->Close();

  // Plain WebSockets are tunnelled too; plain HTTP may go to the proxy as is.
  Outcome ws = Dial("ws://" + addr + "/ws", client::PlainProxyMode::kConnect);
  ASSERT_TRUE(ws.result) << ws.result.error().cause;
  EXPECT_FALSE(ws.result->via_forward_proxy);
  ws.result->stream->Close();
  Outcome forward = Dial("http://" + addr + "/x", client::PlainProxyMode::kForward);
  ASSERT_TRUE(forward.result) << forward.result.error().cause;
  EXPECT_TRUE(forward.result->via_forward_proxy);
  EXPECT_EQ(forward.result->proxy_authorization, "Basic dXNlcjpwYSBzcw==");
  forward.result->stream->Close();

  auto seen = proxy.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_line, "CONNECT " + addr + " HTTP/1.1");
  EXPECT_EQ(seen[0].Header("Proxy-Authorization"), "Basic dXNlcjpwYSBzcw==");
  EXPECT_EQ(seen[1].request_line, "CONNECT " + addr + " HTTP/1.1");
}

TEST_F(AsyncDialTest, AProxyThatRefusesTheTunnelIsAnError) {
  RawServer proxy([](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  EnvOverride http("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  Outcome outcome = Dial("ws://platform.test:1/ws", client::PlainProxyMode::kConnect);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().cause, "Proxy Authentication Required");
}

}  // namespace
}  // namespace zori::tunnel
