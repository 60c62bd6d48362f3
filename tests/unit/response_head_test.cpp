#include "client/response_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zori::client {
namespace {

TEST(ResponseHead, FindsTheBlankLineWhateverTheLineEndings) {
  struct Case {
    const char* name;
    std::string data;
    std::optional<size_t> end;
  };
  const std::vector<Case> cases = {
      {"CRLF", "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25},
      {"bare LF", "HTTP/1.1 200 OK\nA: b\n\nbody", 22},
      {"mixed", "HTTP/1.1 200 OK\r\nA: b\n\r\nbody", 24},
      {"no fields", "HTTP/1.1 204\n\n", 14},
      {"incomplete", "HTTP/1.1 200 OK\r\nA: b\r\n", std::nullopt},
      {"half a terminator", "HTTP/1.1 200 OK\r\n\r", std::nullopt},
      // An empty first line is the status line, for the parser to refuse.
      {"empty status line", "\r\n\r\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t scanned = 0;
    EXPECT_EQ(FindHeadEnd(c.data, scanned), c.end);
  }
}

TEST(ResponseHead, FindsTheEndWhenTheHeadArrivesAByteAtATime) {
  const std::string data = "HTTP/1.1 200 OK\nA: b\r\nC: d\n\nbody";
  size_t scanned = 0;
  std::optional<size_t> end;
  size_t fed = 0;
  while (!end && fed < data.size())
    end = FindHeadEnd(std::string_view(data).substr(0, ++fed), scanned);
  EXPECT_EQ(end, data.find("body"));
  EXPECT_EQ(fed, *end);
  EXPECT_EQ(scanned, 0u);
}

TEST(ResponseHead, NormalisesLineEndingsAndAMissingReason) {
  struct Case {
    const char* name;
    std::string head;
    std::string strict;
  };
  const std::vector<Case> cases = {
      {"already strict", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
      {"bare LF", "HTTP/1.1 200 OK\nA: b\n\n", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
      {"no reason", "HTTP/1.1 200\r\n\r\n", "HTTP/1.1 200 \r\n\r\n"},
      {"no reason, bare LF", "HTTP/1.0 404\nA: b\n\n", "HTTP/1.0 404 \r\nA: b\r\n\r\n"},
      // Only a status line of exactly that shape gains a blank.
      {"reason-like field line", "HTTP/1.1 200 OK\nHTTP/1.1 200\n\n",
       "HTTP/1.1 200 OK\r\nHTTP/1.1 200\r\n\r\n"},
      {"garbage stays garbage", "garbage\n\n", "garbage\r\n\r\n"},
      {"stray CR kept for the parser", "HTTP/1.1 200 OK\r\r\n\r\n", "HTTP/1.1 200 OK\r\r\n\r\n"},
      {"unfinished line kept", "HTTP/1.1 200 OK\nA: b", "HTTP/1.1 200 OK\r\nA: b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeHead(c.head), c.strict);
  }
}

TEST(ResponseHead, MeasuresLinesWithoutTheirTerminators) {
  std::string at_limit = "X: " + std::string(kMaxHeaderLine - 3, 'v');
  EXPECT_FALSE(HasOverlongLine("HTTP/1.1 200 OK\r\n" + at_limit + "\r\n\r\n"));
  EXPECT_FALSE(HasOverlongLine("HTTP/1.1 200 OK\n" + at_limit + "\n\n"));
  EXPECT_TRUE(HasOverlongLine("HTTP/1.1 200 OK\r\n" + at_limit + "v\r\n\r\n"));
  EXPECT_TRUE(HasOverlongLine(std::string(kMaxHeaderLine + 1, 's')));
}

}  // namespace
}  // namespace zori::client
