/*
 * Pins down the text helpers of the automation commands: durations, seconds given as floating
 * point, skill lists, joined values and byte-limited cuts. The cases lean towards the edges, such
 * as the limits of int64_t and characters that straddle a cut.
 */
#include "commands/automation_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zori::commands {
namespace {

TEST(FmtDuration, PicksTheShortestFormThatKeepsEveryUnit) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // 3725 is 1 * 3600 + 2 * 60 + 5. Once a larger unit appears, the smaller ones are printed even
  // when zero, and a minus sign stands once, in front. The largest value leaves 1807 seconds after
  // its whole hours, which is 30m 7s. The smallest leaves 1808, and it has no positive counterpart
  // in int64_t, so simply negating it would overflow.
  const Case cases[] = {
      {3725, "1h 2m 5s"},
      {3600, "1h 0m 0s"},
      {125, "2m 5s"},
      {60, "1m 0s"},
      {59, "59s"},
      {0, "0s"},
      {-5, "-5s"},
      {-65, "-1m 5s"},
      {-3725, "-1h 2m 5s"},
      {std::numeric_limits<int64_t>::max(), "2562047788015215h 30m 7s"},
      {std::numeric_limits<int64_t>::min(), "-2562047788015215h 30m 8s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(fmtDuration(c.seconds), c.text);
  }
}

TEST(TruncateSeconds, TruncatesTowardZeroAndClampsOutOfRange) {
  EXPECT_EQ(TruncateSeconds(59.9), 59);
  EXPECT_EQ(TruncateSeconds(-59.9), -59);
  EXPECT_EQ(TruncateSeconds(3600), 3600);
  EXPECT_EQ(TruncateSeconds(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TruncateSeconds(-1e300), std::numeric_limits<int64_t>::min());
  // This is 2^63, one more than int64_t holds. The maximum itself has no exact double, so a range
  // check that converts it compares against this very value.
  EXPECT_EQ(TruncateSeconds(9223372036854775808.0), std::numeric_limits<int64_t>::max());
}

TEST(SplitSkills, TrimsAndDropsEmptyPieces) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> skills;
  };
  // The first text splits into " a ", " b", "", "c " and "", of which three survive trimming. The
  // escaped blanks are U+00A0, U+3000 and U+2009, so trimming must know more than ASCII.
  const Case cases[] = {
      {"blanks, empty piece, trailing comma", " a , b,,c ,", {"a", "b", "c"}},
      {"single comma", ",", {}},
      {"blanks only", "   ", {}},
      {"empty", "", {}},
      {"inner blanks, duplicates and case kept", "My Skill,a,a,B", {"My Skill", "a", "a", "B"}},
      {"unicode white space trimmed", "\xC2\xA0x\xE3\x80\x80,\t\ny\xE2\x80\x89", {"x", "y"}},
      {"other unicode kept", "\xC3\xA9t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitSkills(c.text), c.skills);
  }
}

TEST(JoinStrings, RendersEachElementAndJoinsWithCommaBlank) {
  EXPECT_EQ(joinStrings({}), "");
  EXPECT_EQ(joinStrings({output::Value("a@x.io"), output::Value("b@y.io")}), "a@x.io, b@y.io");
  // Elements need not be strings: numbers may come out in exponent form, and a default-constructed
  // Value prints as <nil>.
  EXPECT_EQ(joinStrings({output::Value(1e6), output::Value(true), output::Value()}),
            "1e+06, true, <nil>");
}

TEST(CutBytes, CutsAtTheByteLimitWithoutSplittingACharacter) {
  const std::string sixty(60, 's');
  EXPECT_EQ(CutBytes(sixty, 50), std::string(50, 's'));
  EXPECT_EQ(CutBytes("short", 50), "short");
  // 49 ASCII bytes then "é" (2 bytes): the cut at 50 would split it.
  const std::string split = std::string(49, 'a') + "\xC3\xA9" + "z";
  EXPECT_EQ(CutBytes(split, 50), std::string(49, 'a'));
  // 48 ASCII bytes then "é": it ends exactly at the limit and stays.
  const std::string fits = std::string(48, 'a') + "\xC3\xA9" + "z";
  EXPECT_EQ(CutBytes(fits, 50), std::string(48, 'a') + "\xC3\xA9");
  // A four-byte character straddling the limit goes whole.
  const std::string emoji = std::string(48, 'a') + "\xF0\x9F\x98\x80";
  // The character fills bytes 48 to 51, so the cut has to move back by two.
  EXPECT_EQ(CutBytes(emoji, 50), std::string(48, 'a'));
  // Stray continuation bytes are not UTF-8: the plain byte cut applies.
  const std::string stray = std::string(49, 'a') + "\x80\x80";
  EXPECT_EQ(CutBytes(stray, 50), std::string(49, 'a') + "\x80");
}

}  // namespace
}  // namespace zori::commands
