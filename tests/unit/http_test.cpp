#include "client/http.h"
#include "client/http_internal.h"

#include <gtest/gtest.h>

#include "support/raw_server.h"

namespace zori::client {
namespace {

using testing::EnvOverride;

TEST(Url, ParsesAndReassemblesWhatIsSent) {
  struct Case {
    const char* name;
    const char* text;
    const char* request_uri;
    const char* string;
  };
  const Case cases[] = {
      {"blank escaped, query kept", "http://127.0.0.1:9555/projects/p/kv/a b?limit=1000",
       "/projects/p/kv/a%20b?limit=1000", "http://127.0.0.1:9555/projects/p/kv/a%20b?limit=1000"},
      {"escaped slash kept as typed", "http://h/a%2Fb", "/a%2Fb", "http://h/a%2Fb"},
      {"legal raw characters kept", "http://h/a;b=c/d(e)!*", "/a;b=c/d(e)!*",
       "http://h/a;b=c/d(e)!*"},
      {"lower-case escape kept", "http://h/%7euser", "/%7euser", "http://h/%7euser"},
      {"quote and non-ASCII re-escaped", "http://h/a\"b/caf\xc3\xa9", "/a%22b/caf%C3%A9",
       "http://h/a%22b/caf%C3%A9"},
      {"fragment dropped", "http://h/x?q=1#frag", "/x?q=1", "http://h/x?q=1"},
      {"empty path", "HTTP://Host:80", "/", "http://Host:80"},
      {"bare question mark", "http://h/p?", "/p?", "http://h/p?"},
      {"query not validated", "http://h/?a=%zz&b", "/?a=%zz&b", "http://h/?a=%zz&b"},
      {"IPv6 literal", "http://[::1]:9555/x", "/x", "http://[::1]:9555/x"},
      {"user info", "https://u:p@h/x", "/x", "https://u:p@h/x"},
      {"no scheme", "//h/x", "/x", "//h/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->RequestUri(), c.request_uri);
    EXPECT_EQ(url->String(), c.string);
  }
}

TEST(Url, SplitsHostPortAndDecodesPath) {
  auto url = ParseUrl("https://[::1]:8443/a%20b%2Fc?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->HostPort(), "[::1]:8443");
  EXPECT_EQ(url->path, "/a b/c");
  EXPECT_EQ(url->raw_query, "x=1");

  auto plain = ParseUrl("https://platform.test/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->PortOrDefault(), "443");
  EXPECT_EQ(plain->HostPort(), "platform.test");
  auto ws = ParseUrl("ws://platform.test/");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->PortOrDefault(), "80");
}

TEST(Url, RejectsWithTheReferenceWording) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h/a\x7f", R"(parse "http://h/a\x7f": net/url: invalid control character in URL)"},
      {"http://h:abc/", R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"1.2.3.4:80/x", R"(parse "1.2.3.4:80/x": first path segment in URL cannot contain colon)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, c.error);
  }
}

TEST(Url, ReadsASchemeWithoutSlashesAsOpaque) {
  // What a base URL typed without "http://" turns into.
  auto url = ParseUrl("localhost:9555/health");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "localhost");
  EXPECT_EQ(url->host, "");
  EXPECT_EQ(url->String(), "localhost:9555/health");
}

TEST(Url, ResolvesRedirectTargets) {
  auto base = ParseUrl("http://h:81/a/b?q=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"c", "http://h:81/a/c"},        {"/x?y", "http://h:81/x?y"},
      {"../c", "http://h:81/c"},       {"./", "http://h:81/a/"},
      {"?z=2", "http://h:81/a/b?z=2"}, {"", "http://h:81/a/b?q=1"},
      {"//other/p", "http://other/p"}, {"https://x/y/../z", "https://x/z"},
      {"/a%20b", "http://h:81/a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto url = ResolveReference(*base, c.ref);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->String(), c.want);
  }
  auto bad = ResolveReference(*base, "/%zz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(parse "/%zz": invalid URL escape "%zz")");
}

TEST(Query, EscapesForFormsAndPaths) {
  EXPECT_EQ(QueryEscape("a b&c=d/\xc3\xa9~-_.+"), "a+b%26c%3Dd%2F%C3%A9~-_.%2B");
  EXPECT_EQ(PathEscape("a b/c;d?e:f@g"), "a%20b%2Fc%3Bd%3Fe:f@g");
}

TEST(Query, ParseDropsMalformedPairs) {
  auto pairs = ParseQuery("a=1&b=%zz&c=x+y%21&d;e=1&&f&a=2");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"c", "x y!"}, {"f", ""}, {"a", "2"}};
  EXPECT_EQ(pairs, want);
}

TEST(Query, MergeSortsReplacesAndKeepsRepeats) {
  struct Case {
    const char* name;
    const char* url;
    std::vector<std::pair<std::string, std::string>> params;
    const char* want_query;
  };
  const Case cases[] = {
      {"sorted by key",
       "http://h/p",
       {{"status", "active"}, {"limit", "10"}},
       "limit=10&status=active"},
      {"path query merged and re-encoded",
       "http://h/p?b=x%20y&a=1&a=3",
       {{"c", "1 2"}},
       "a=1&a=3&b=x+y&c=1+2"},
      {"map replaces every earlier value", "http://h/p?a=1&a=3&b=2", {{"a", "9"}}, "a=9&b=2"},
      {"broken pair dropped", "http://h/p?x=%zz&y=1", {{"z", "&"}}, "y=1&z=%26"},
      {"byte order, not locale", "http://h/p", {{"b", "1"}, {"B", "2"}, {"_", "3"}}, "B=2&_=3&b=1"},
      {"no parameters leaves the query as typed", "http://h/p?b=2&a=%zz", {}, "b=2&a=%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = ParseUrl(c.url);
    ASSERT_TRUE(url);
    MergeQuery(*url, c.params);
    EXPECT_EQ(url->raw_query, c.want_query);
  }
}

TEST(Http, ErrorOpCapitalisesOnlyTheFirstLetter) {
  EXPECT_EQ(ErrorOp("GET"), "Get");
  EXPECT_EQ(ErrorOp("DELETE"), "Delete");
  EXPECT_EQ(ErrorOp("patch"), "Patch");
}

class ProxyEnv : public ::testing::Test {
 protected:
  // Start every case from a clean slate whatever the machine has set.
  EnvOverride vars_[6] = {{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr},
                          {"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr},
                          {"NO_PROXY", nullptr},    {"no_proxy", nullptr}};

  static std::string ProxyText(const std::string& target) {
    auto url = ParseUrl(target);
    EXPECT_TRUE(url);
    auto proxy = ProxyFromEnvironment(*url);
    EXPECT_TRUE(proxy) << proxy.error().message;
    return proxy && *proxy ? (*proxy)->String() : "direct";
  }
};

TEST_F(ProxyEnv, PicksTheVariableForTheScheme) {
  EnvOverride http("HTTP_PROXY", "http://hp:3128");
  EnvOverride https("https_proxy", "sp:8080");
  EXPECT_EQ(ProxyText("http://platform.test/x"), "http://hp:3128");
  EXPECT_EQ(ProxyText("ws://platform.test/x"), "http://hp:3128");
  EXPECT_EQ(ProxyText("https://platform.test/x"), "http://sp:8080");
  EXPECT_EQ(ProxyText("wss://platform.test/x"), "http://sp:8080");
}

TEST_F(ProxyEnv, UpperCaseWinsUnlessEmpty) {
  EnvOverride lower("http_proxy", "http://lower:1");
  EXPECT_EQ(ProxyText("http://platform.test/"), "http://lower:1");
  {
    EnvOverride empty_upper("HTTP_PROXY", "");
    EXPECT_EQ(ProxyText("http://platform.test/"), "http://lower:1");
  }
  EnvOverride upper("HTTP_PROXY", "http://upper:2");
  EXPECT_EQ(ProxyText("http://platform.test/"), "http://upper:2");
}

TEST_F(ProxyEnv, NeverProxiesLoopback) {
  EnvOverride http("HTTP_PROXY", "http://hp:3128");
  EXPECT_EQ(ProxyText("http://localhost:9555/"), "direct");
  EXPECT_EQ(ProxyText("http://127.0.0.1:9555/"), "direct");
  EXPECT_EQ(ProxyText("http://127.9.9.9/"), "direct");
  EXPECT_EQ(ProxyText("http://[::1]:9555/"), "direct");
}

TEST_F(ProxyEnv, NoProxyEntries) {
  EnvOverride http("HTTP_PROXY", "http://hp:3128");
  struct Case {
    const char* no_proxy;
    const char* target;
    bool proxied;
  };
  const Case cases[] = {
      {"example.com", "http://example.com/", false},
      {"example.com", "http://api.example.com/", false},
      {"example.com", "http://notexample.com/", true},
      {".example.com", "http://example.com/", true},
      {".example.com", "http://api.example.com/", false},
      {"*.example.com", "http://api.example.com/", false},
      {" other.test , EXAMPLE.com ", "http://Api.Example.com/", false},
      {"example.com:8080", "http://example.com:8080/", false},
      {"example.com:8080", "http://example.com/", true},
      {"10.0.0.0/8", "http://10.1.2.3/", false},
      {"10.0.0.0/8", "http://11.1.2.3/", true},
      {"192.168.1.5", "http://192.168.1.5:99/", false},
      {"192.168.1.5:99", "http://192.168.1.5/", true},
      {"fd00::/8", "http://[fd12::1]/", false},
      {"*", "http://anything.test/", false},
      {"", "http://anything.test/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.target);
    EnvOverride no_proxy("NO_PROXY", c.no_proxy);
    EXPECT_EQ(ProxyText(c.target) != "direct", c.proxied);
  }
}

}  // namespace
}  // namespace zori::client
