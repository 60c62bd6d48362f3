#include "commands/lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zori::commands {
namespace {

TEST(SplitSkills, TrimsAndDropsEmptyPieces) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> skills;
  };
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
  EXPECT_EQ(joinStrings({output::Value(1e6), output::Value(true), output::Value()}),
            "1e+06, true, <nil>");
}

}  // namespace
}  // namespace zori::commands
