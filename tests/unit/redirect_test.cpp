#include "client/redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zori::client {
namespace {

Url U(const std::string& text) {
  auto url = ParseUrl(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(Url{});
}

const Headers kSignedHeaders = {{"Content-Type", "application/json"},
                                {"X-Username", "ana"},
                                {"X-Timestamp", "1"},
                                {"X-Signature", "sig"},
                                {"Authorization", "Bearer t"},
                                {"Cookie", "c=1"},
                                {"Accept", "*/*"}};

std::vector<std::string> Names(const Headers& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  return names;
}

TEST(Redirect, CredentialsStayWithinTheOrigin) {
  const std::vector<std::string> all = Names(kSignedHeaders);
  const std::vector<std::string> anonymous = {"Content-Type", "Accept"};
  struct Case {
    const char* name;
    std::string from, to;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"same path", "http://a.test:8080/x", "http://a.test:8080/y", all},
      {"host case and default port", "http://a.test/x", "http://A.TEST:80/y", all},
      {"other host", "http://a.test/x", "http://b.test/x", anonymous},
      {"subdomain", "http://a.test/x", "http://api.a.test/x", anonymous},
      {"other port", "http://a.test:8080/x", "http://a.test:8081/x", anonymous},
      {"http to https", "http://a.test/x", "https://a.test/x", anonymous},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = FollowRedirect(307, "DELETE", true, U(c.from), U(c.to), kSignedHeaders);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->method, "DELETE");
    EXPECT_TRUE(next->include_body);
    EXPECT_EQ(Names(next->headers), c.kept);
  }
}

TEST(Redirect, MethodAndBodyFollowTheStatus) {
  struct Case {
    int status;
    const char* method;
    const char* next_method;
    bool body;
  };
  for (const auto& c : std::vector<Case>{{301, "POST", "GET", false},
                                         {302, "PUT", "GET", false},
                                         {303, "HEAD", "HEAD", false},
                                         {307, "POST", "POST", true},
                                         {308, "PATCH", "PATCH", true}}) {
    SCOPED_TRACE(c.status);
    auto next = FollowRedirect(c.status, c.method, true, U("http://a.test/x"), U("http://a.test/y"),
                               kSignedHeaders);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->method, c.next_method);
    EXPECT_EQ(next->include_body, c.body);
    bool has_type = Names(next->headers).front() == "Content-Type";
    EXPECT_EQ(has_type, c.body);
  }
}

TEST(Redirect, ASignedRequestIsNeverDowngradedToPlainHttp) {
  auto refused = FollowRedirect(302, "GET", false, U("https://a.test/x"),
                                U("http://user:pw@a.test/y"), kSignedHeaders);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "refused redirect to \"http://user:***@a.test/y\": a signed request is not sent "
            "from https to plain http");
  // Without a signature the hop is allowed, stripped as any cross-origin one.
  auto plain = FollowRedirect(302, "GET", false, U("https://a.test/x"), U("http://a.test/y"),
                              {{"Cookie", "c=1"}, {"Accept", "*/*"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(Names(plain->headers), std::vector<std::string>{"Accept"});
}

}  // namespace
}  // namespace zori::client
