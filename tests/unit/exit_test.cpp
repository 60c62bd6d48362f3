/*
 * Checks that control characters become visible text while other bytes pass unchanged, first on
 * whole strings, then on input fed in pieces.
 */
#include "base/exit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zori {
namespace {

TEST(TerminalEscaper, ShowsControlsAndPassesTheRest) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"escape sequence",
       "a\x1b]0;title\x07"
       "b",
       "a\\x1b]0;title\\x07b"},
      {"newline and tab stay", "x\ty\n", "x\ty\n"},
      {"carriage return, NUL, DEL", std::string("\r\0\x7f", 3), "\\x0d\\x00\\x7f"},
      {"C1 as UTF-8",
       "\xc2\x9b"
       "2J\xc2\x80\xc2\x9f",
       "\\u009b2J\\u0080\\u009f"},
      {"stray C1 byte",
       "\x9b"
       "2J",
       "\\x9b2J"},
      {"text beyond C1", "\xc2\xa0\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80",
       "\xc2\xa0\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80"},
      {"other invalid bytes pass", "\xff\xc0\xa0", "\xff\xc0\xa0"},
      {"unfinished sequence at the end", "a\xc2", "a\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeForTerminal(c.in), c.want);
  }
}

TEST(TerminalEscaper, SequencesSplitAcrossPiecesAreJudgedWhole) {
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case cases[] = {
      {{"a\xc2",
        "\x9b"
        "b"},
       "a\\u009bb"},
      {{"\xe4", "\xb8", "\x96!"}, "\xe4\xb8\x96!"},
      {{"\xc2", "", "\x85"}, "\\u0085"},
      {{"\xc2", "x"}, "\xc2x"},
  };
  for (const auto& c : cases) {
    TerminalEscaper escaper;
    std::string out;
    // A piece ending in C2 may be half of a control character, so its fate waits for the next
    // byte, even across an empty piece. Finish must come last to release whatever is still held.
    for (const auto& piece : c.pieces) escaper.Feed(piece, out);
    escaper.Finish(out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace zori
