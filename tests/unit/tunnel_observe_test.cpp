// The inspector's and the metrics' pieces that need no network: which
// addresses they may listen on, the bounds of the recording, the counters'
// text, and how bodies are shown.

#include <gtest/gtest.h>

#include "tunnel/inspector.h"
#include "tunnel/observe.h"

namespace zori::tunnel {
namespace {

TEST(TunnelObserve, ListensOnLoopbackAddressesOnly) {
  struct Case {
    std::string text;
    std::string want;  // address:port, or a piece of the error
  };
  const Case cases[] = {
      {"127.0.0.1:4040", "127.0.0.1:4040"},
      {"127.8.9.10:0", "127.8.9.10:0"},
      {"localhost:4040", "127.0.0.1:4040"},
      {"LocalHost:1", "127.0.0.1:1"},
      {"[::1]:4040", "::1:4040"},
      {"0.0.0.0:4040", "is not a loopback address"},
      {"192.168.1.2:4040", "is not a loopback address"},
      {"[::]:4040", "is not a loopback address"},
      {"[::ffff:10.0.0.1]:4040", "is not a loopback address"},
      {"example.com:4040", "is not an IP address"},
      {"127.0.0.1", "is not HOST:PORT"},
      {"127.0.0.1:", "is not HOST:PORT"},
      {"127.0.0.1:65536", "has no valid port"},
      {"127.0.0.1:4o40", "has no valid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto at = ParseLoopbackAddress("ZORI_TUNNEL_INSPECT", c.text);
    if (at) {
      EXPECT_EQ(at->address().to_string() + ":" + std::to_string(at->port()), c.want);
    } else {
      EXPECT_NE(at.error().message.find("ZORI_TUNNEL_INSPECT: "), std::string::npos);
      EXPECT_NE(at.error().message.find(c.want), std::string::npos) << at.error().message;
    }
  }
}

Record WithBodies(size_t request, size_t response) {
  Record r;
  r.request_body.assign(request, 'q');
  r.request_size = request;
  r.response_body.assign(response, 'a');
  r.response_size = response;
  return r;
}

TEST(TunnelObserve, RecordingDropsTheOldestByCountAndByBytes) {
  Recorder by_count(3, 1000);
  for (int i = 0; i < 5; ++i) by_count.Add(WithBodies(1, 1));
  ASSERT_EQ(by_count.Newest().size(), 3u);
  EXPECT_EQ(by_count.Newest().front()->id, 5u);
  EXPECT_EQ(by_count.Newest().back()->id, 3u);
  EXPECT_EQ(by_count.Find(2), nullptr);
  EXPECT_EQ(by_count.stored_bytes(), 6u);

  Recorder by_bytes(100, 100);
  by_bytes.Add(WithBodies(30, 10));  // 1
  by_bytes.Add(WithBodies(20, 20));  // 2
  by_bytes.Add(WithBodies(0, 30));   // 3: 40 + 40 + 30 > 100, so 1 goes
  ASSERT_EQ(by_bytes.Newest().size(), 2u);
  EXPECT_EQ(by_bytes.Newest().back()->id, 2u);
  EXPECT_EQ(by_bytes.stored_bytes(), 70u);

  // One record larger than the whole budget is kept, cut, its size still known.
  by_bytes.Add(WithBodies(80, 50));
  ASSERT_EQ(by_bytes.Newest().size(), 1u);
  const Record& big = *by_bytes.Newest().front();
  EXPECT_EQ(big.request_body.size(), 80u);
  EXPECT_EQ(big.response_body.size(), 20u);
  EXPECT_EQ(big.response_size, 50u);
  EXPECT_EQ(by_bytes.stored_bytes(), 100u);
}

TEST(TunnelObserve, MetricsCountPerTunnelAndStatusClass) {
  Metrics m;
  m.DialStarted("a\"b");
  m.DialFailed("a\"b");
  m.DialStarted("a\"b");
  m.Connected("a\"b");
  m.RequestStarted("a\"b", 10);
  m.RequestStarted("a\"b", 5);
  m.RequestEnded("a\"b", "2xx", 7, 0.02);
  m.RequestStarted("a\"b", 0);
  m.RequestEnded("a\"b", "error", 30, 1.0);
  std::string text = m.Text();
  for (const char* line : {
           "zori_tunnel_requests_total{tunnel=\"a\\\"b\",status_class=\"2xx\"} 1\n",
           "zori_tunnel_requests_total{tunnel=\"a\\\"b\",status_class=\"error\"} 1\n",
           "zori_tunnel_requests_total{tunnel=\"a\\\"b\",status_class=\"5xx\"} 0\n",
           "zori_tunnel_requests_in_flight{tunnel=\"a\\\"b\"} 1\n",
           "zori_tunnel_request_bytes_total{tunnel=\"a\\\"b\"} 15\n",
           "zori_tunnel_response_bytes_total{tunnel=\"a\\\"b\"} 37\n",
           "zori_tunnel_dial_attempts_total{tunnel=\"a\\\"b\"} 2\n",
           "zori_tunnel_dial_failures_total{tunnel=\"a\\\"b\"} 1\n",
           "zori_tunnel_connected{tunnel=\"a\\\"b\"} 1\n",
           // The connector's own error answers are not the service's latency.
           "zori_tunnel_local_latency_seconds_bucket{tunnel=\"a\\\"b\",le=\"0.01\"} 0\n",
           "zori_tunnel_local_latency_seconds_bucket{tunnel=\"a\\\"b\",le=\"0.025\"} 1\n",
           "zori_tunnel_local_latency_seconds_bucket{tunnel=\"a\\\"b\",le=\"+Inf\"} 1\n",
           "zori_tunnel_local_latency_seconds_count{tunnel=\"a\\\"b\"} 1\n",
           "# TYPE zori_tunnel_local_latency_seconds histogram\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  m.Disconnected("a\"b");
  EXPECT_NE(m.Text().find("zori_tunnel_reconnects_total{tunnel=\"a\\\"b\"} 1\n"),
            std::string::npos);
  EXPECT_NE(m.Text().find("zori_tunnel_connected{tunnel=\"a\\\"b\"} 0\n"), std::string::npos);
}

TEST(TunnelObserve, BodiesAreTextOnlyWhenPrintableUtf8) {
  EXPECT_TRUE(inspect::IsText(""));
  EXPECT_TRUE(inspect::IsText("{\"a\": \"é\"}\r\n\tx"));
  EXPECT_FALSE(inspect::IsText(std::string("a\0b", 3)));
  EXPECT_FALSE(inspect::IsText("\x1b[31m"));
  EXPECT_FALSE(inspect::IsText("\xC3"));          // cut sequence
  EXPECT_FALSE(inspect::IsText("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(inspect::HexDump(std::string("AB\0\xff", 4) + "0123456789abcdefg"),
            "00000000  41 42 00 ff 30 31 32 33  34 35 36 37 38 39 61 62  |AB..0123456789ab|\n"
            "00000010  63 64 65 66 67                                    |cdefg|\n");
  EXPECT_EQ(
      inspect::IndentJson(R"( {"z":1, "a":[ ], "s":"x,{\"y\":[1]}", "o":{"k":[true,null]}} )"),
      "{\n  \"z\": 1,\n  \"a\": [],\n  \"s\": \"x,{\\\"y\\\":[1]}\",\n  \"o\": {\n"
      "    \"k\": [\n      true,\n      null\n    ]\n  }\n}");
  EXPECT_EQ(inspect::FormDecode("a+b%3D%zz%2"), "a b=%zz%2");
  EXPECT_TRUE(inspect::IsMaskedHeader("set-COOKIE"));
  EXPECT_FALSE(inspect::IsMaskedHeader("X-Authorization-Hint"));
}

TEST(TunnelObserve, DecodedSizeOfBase64) {
  EXPECT_EQ(Base64DecodedSize(""), 0u);
  EXPECT_EQ(Base64DecodedSize("YQ=="), 1u);
  EXPECT_EQ(Base64DecodedSize("YWI="), 2u);
  EXPECT_EQ(Base64DecodedSize("YWJj"), 3u);
}

}  // namespace
}  // namespace zori::tunnel
