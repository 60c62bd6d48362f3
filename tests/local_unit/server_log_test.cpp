// The server's log line: who, what, how it ended, and never a secret.

#include "local/server_log.h"

#include <gtest/gtest.h>

namespace zori::local {
namespace {

TEST(ServerLog, ALineNamesTimeUserRequestStatusAndDuration) {
  // 2026-12-16T02:16:59.042Z
  EXPECT_EQ(
      RequestLogLine(1797387419042, "alice", "GET", "/projects/p1/kv", "prefix=a&limit=5", 200, 3),
      "2026-12-16T02:16:59.042Z alice GET /projects/p1/kv?prefix=a&limit=5 200 3ms");
  EXPECT_EQ(RequestLogLine(1797387419000, "", "POST", "/auth/register", "", 201, 12),
            "2026-12-16T02:16:59.000Z - POST /auth/register 201 12ms");
  // A path cannot forge a line or a field of its own.
  EXPECT_EQ(RequestLogLine(0, "", "GET", "/a b\n1970 x", "", 404, 0),
            "1970-01-01T00:00:00.000Z - GET /a%20b%0A1970%20x 404 0ms");
}

TEST(ServerLog, SecretsInTheQueryAreRedacted) {
  struct Case {
    const char* query;
    const char* logged;
  };
  const Case cases[] = {
      {"username=alice&timestamp=1&signature=c2lnbmF0dXJl",
       "username=alice&timestamp=1&signature=REDACTED"},
      {"token=abc&page=2", "token=REDACTED&page=2"},
      {"access_token=abc&API_KEY=k&password=p",
       "access_token=REDACTED&API_KEY=REDACTED&password=REDACTED"},
      {"referral_code=R1&%73ignature=x", "referral_code=REDACTED&%73ignature=REDACTED"},
      {"page=1&per_page=20", "page=1&per_page=20"},
      {"flag&&sig", "flag&&sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(RedactQuery(c.query), c.logged);
  }
}

}  // namespace
}  // namespace zori::local
