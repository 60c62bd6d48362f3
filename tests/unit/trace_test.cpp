#include "client/trace.h"

#include <gtest/gtest.h>

namespace zori::client {
namespace {

TEST(Trace, UrlTextHidesPasswordAndSignatureValueOnly) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://h/p", "http://h/p"},
      {"http://h/p?a=1&b=2", "http://h/p?a=1&b=2"},
      {"wss://h/ws?signature=ab%2Bc%3D&timestamp=1&username=u",
       "wss://h/ws?signature=REDACTED&timestamp=1&username=u"},
      {"ws://h/ws?a=1&signature=x", "ws://h/ws?a=1&signature=REDACTED"},
      {"ws://h/ws?signatures=x&xsignature=y&signature=",
       "ws://h/ws?signatures=x&xsignature=y&signature=REDACTED"},
      {"http://u:secret@h/p?signature=s", "http://u:***@h/p?signature=REDACTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = ParseUrl(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(trace::UrlText(*url), c.want);
  }
}

}  // namespace
}  // namespace zori::client
