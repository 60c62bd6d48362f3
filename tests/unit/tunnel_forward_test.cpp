#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tunnel/forward.h"

namespace zori::tunnel {
namespace {

TEST(BuildLocalRequest, TargetsTheRedirectAddressWithThePathAndQueryAsRelayed) {
  struct Case {
    const char* name;
    std::string address;
    std::string path;
    std::string query;
    std::string uri;  // request target sent to the local service
  };
  const Case cases[] = {
      {"escaped path and query stay", "127.0.0.1:8080", "/a%20b/c", "x=1&y=%2F",
       "/a%20b/c?x=1&y=%2F"},
      {"empty query adds no mark", "127.0.0.1:8080", "/p", "", "/p"},
      {"empty path is the root", "localhost:3000", "", "", "/"},
      {"address prefix is kept", "localhost:3000/app", "/x", "q", "/app/x?q"},
      // A raw blank would split the request line the service reads.
      {"blanks in the query go out escaped", "127.0.0.1:8080", "/p", "a b=c d HTTP/1.0",
       "/p?a%20b=c%20d%20HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = BuildLocalRequest({.Path = c.path, .Query = c.query}, c.address);
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(local->method, "GET");
    EXPECT_EQ(local->url.RequestUri(), c.uri);
    EXPECT_EQ(local->url.HostPort(), c.address.substr(0, c.address.find('/')));
  }
}

TEST(BuildLocalRequest, DecodesTheBodyAndCanonicalisesHeaderNames) {
  auto local = BuildLocalRequest({.Method = "POST",
                                  .Path = "/",
                                  .Headers = {{"x-custom-thing", "v"}, {"content-TYPE", "t"}},
                                  .Body = "aGVsbG8="},
                                 "127.0.0.1:1");
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->body, "hello");
  EXPECT_EQ(local->headers, (client::Headers{{"Content-Type", "t"}, {"X-Custom-Thing", "v"}}));
  auto not_base64 = BuildLocalRequest({.Path = "/", .Body = "!!not base64"}, "127.0.0.1:1");
  ASSERT_TRUE(not_base64);
  EXPECT_EQ(not_base64->body, "");
}

TEST(BuildLocalRequest, RefusesWhatWouldLeaveTheAddressOrBreakTheHead) {
  struct Case {
    const char* name;
    tunnelRequest req;
    std::string address;
  };
  const Case cases[] = {
      {"path naming another host", {.Path = "@evil.example/"}, "127.0.0.1:1"},
      {"path without slash", {.Path = "x"}, "127.0.0.1:1"},
      {"method with a line break", {.Method = "GET / HTTP/1.1\r\nX:", .Path = "/"}, "127.0.0.1:1"},
      {"header value with a line break",
       {.Path = "/", .Headers = {{"X-A", "v\r\nX-B: w"}}},
       "127.0.0.1:1"},
      {"header name with a blank", {.Path = "/", .Headers = {{"bad name", "v"}}}, "127.0.0.1:1"},
      {"query with a line break", {.Path = "/", .Query = "a\r\nX-B: w"}, "127.0.0.1:1"},
      {"address with a scheme", {.Path = "/"}, "http://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(BuildLocalRequest(c.req, c.address).has_value());
  }
}

// One timer serves every request's limit: each expires once, in the
// order of its time whatever the order it came in, dropped ones never, and
// one added while others expire is still served.
TEST(Deadlines, ExpireInTimeOrderOnceAndNeverWhenDropped) {
  using namespace std::chrono_literals;
  boost::asio::io_context ioc;
  Deadlines deadlines(ioc);
  std::vector<int> fired;
  auto now = std::chrono::steady_clock::now();
  deadlines.Add(now + 30ms, [&] { fired.push_back(1); });
  auto dropped = deadlines.Add(now + 40ms, [&] { fired.push_back(2); });
  deadlines.Add(now + 10ms, [&] {
    fired.push_back(3);
    deadlines.Add(std::chrono::steady_clock::now() + 30ms, [&] { fired.push_back(4); });
  });
  deadlines.Drop(dropped);
  ioc.run_for(2s);
  EXPECT_EQ(fired, (std::vector<int>{3, 1, 4}));
  EXPECT_EQ(deadlines.size(), 0u);
}

}  // namespace
}  // namespace zori::tunnel
