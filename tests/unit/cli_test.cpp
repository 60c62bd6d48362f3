/*
 * Covers the command line from the bottom up: integer and boolean parsing, quoting, edit distance,
 * then finding commands, parsing flags and printing help on a small tree. The fixture builds app,
 * kv and list afresh for each test, with persistent flags on the upper two and local flags on
 * list. Error texts are compared whole, so a change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "base/quote.h"
#include "cli/command.h"
#include "cli/parse.h"

namespace zori::cli {
namespace {

TEST(CliParseInt, AcceptsEveryPrefixedForm) {
  struct Case {
    const char* text;
    // A bare leading zero means octal, so "017" is 8 + 7 = 15, the same as "0o17". The last row
    // has a magnitude one above INT64_MAX, so it must not be rejected as a positive number before
    // the sign is applied.
    int64_t want;
  } cases[] = {
      {"42", 42},
      {"-3", -3},
      {"+7", 7},
      {"0x1f", 31},
      {"0X1F", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0", 0},
      {"-0x10", -16},
      {"1_000", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseInt(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(*v, c.want);
  }
}

TEST(CliParseInt, RejectsMalformedAndOutOfRange) {
  struct Case {
    const char* text;
    // "08" fails because its leading zero selects octal, where 8 is no digit. An underscore is
    // accepted between digits, as in 1_000, but not in front.
    const char* message;
  } cases[] = {
      {"abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"08", "strconv.ParseInt: parsing \"08\": invalid syntax"},
      {"0x", "strconv.ParseInt: parsing \"0x\": invalid syntax"},
      {"1.5", "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"_1", "strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"9223372036854775808",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseInt(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(CliParseBool, KnowsTheUsualSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  EXPECT_EQ(ParseBool("yes").error().message, "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(CliQuote, EscapesLikeUsersExpect) {
  EXPECT_EQ(QuoteVisible("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(QuoteVisible("\x01\x7f"), "\"\\x01\\x7f\"");
  EXPECT_EQ(QuoteVisible("h\xc3\xa9"), "\"h\xc3\xa9\"");
  // A lone 0xff is not valid UTF-8 and is escaped, while the two-byte character above passes
  // through unchanged.
  EXPECT_EQ(QuoteVisible("\xff"), "\"\\xff\"");
}

TEST(CliEditDistance, IgnoresCaseWhenAsked) {
  EXPECT_EQ(EditDistance("helth", "health", LetterCase::kIgnored), 1);
  EXPECT_EQ(EditDistance("HEALTH", "health", LetterCase::kIgnored), 0);
  // All six letters differ once case counts, so each costs one substitution.
  EXPECT_EQ(EditDistance("HEALTH", "health", LetterCase::kSensitive), 6);
  EXPECT_EQ(EditDistance("", "abc", LetterCase::kIgnored), 3);
}

// Builds a three-level tree whose persistent flags write straight into profile_ and project_,
// while the flags of list are read back through its getters. list_ points to the command that Add
// returned, which lets tests compare it with what FindCommand finds.
class CliTreeTest : public ::testing::Test {
 protected:
  CliTreeTest() : root_({.use = "app", .short_help = "root"}) {
    root_.PersistentString("profile", 0, "", "Profile", &profile_);
    Command& kv = root_.Add({.use = "kv", .short_help = "KV"});
    kv.PersistentString("project", 0, "", "Project", &project_);
    list_ = &kv.Add({.use = "list", .short_help = "List", .args = NoArgs()},
                    [](Command&, const Args&) {});
    list_->Int("limit", 'n', 1000, "Maximum keys");
    list_->Bool("all", 'a', false, "All");
    list_->StringArray("tag", 't', "Tags");
  }
  Command root_;
  Command* list_;
  std::string profile_, project_;
};

TEST_F(CliTreeTest, FlagsMayStandBeforeBetweenAndAfterCommandWords) {
  for (const Args& args :
       {Args{"--project", "p", "kv", "list"}, Args{"kv", "--project", "p", "list"},
        Args{"kv", "list", "--project=p"}}) {
    // In the first form the search must know that "p" is the value of --project and not a command
    // word, although the flag stands before kv, which defines it.
    Found f = FindCommand(root_, args);
    EXPECT_EQ(f.command, list_);
    ASSERT_TRUE(ParseFlags(*f.command, f.rest).has_value());
    EXPECT_EQ(project_, "p");
    // Cleared so that the next form has to set the value itself.
    project_.clear();
  }
}

TEST_F(CliTreeTest, ParsesShortLongAndRepeatableForms) {
  // "-n5" carries its value with it. In "-at", the boolean a takes none, so t follows and uses the
  // next argument, whose comma does not split it. After "--" nothing is a flag, so "-n" and "y"
  // join "x" as plain arguments and limit stays 5.
  auto rest = ParseFlags(*list_, {"-n5", "x", "-at", "a,b", "--tag=c", "--", "-n", "y"});
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  EXPECT_EQ(list_->GetInt("limit"), 5);
  EXPECT_TRUE(list_->GetBool("all"));
  EXPECT_EQ(list_->GetStringArray("tag"), (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(*rest, (Args{"x", "-n", "y"}));
  EXPECT_TRUE(list_->Changed("limit"));
  // An inherited flag can be asked about on list too, and reads as unchanged when it was not
  // given.
  EXPECT_FALSE(list_->Changed("project"));
}

TEST_F(CliTreeTest, ReportsFlagErrorsInTheirFixedWording) {
  struct Case {
    Args args;
    const char* message;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"-az"}, "unknown shorthand flag: 'z' in -z"},
      {{"--limit"}, "flag needs an argument: --limit"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"--limit=x"},
       "invalid argument \"x\" for \"-n, --limit\" flag: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {{"--all=maybe"},
       "invalid argument \"maybe\" for \"-a, --all\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = ParseFlags(*list_, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(CliTreeTest, HelpListsFlagsWithTypesAndDefaults) {
  // Flags come out sorted by name, not in the order they were added, and help appears without
  // being declared. Only the limit shows a default, as false and empty ones are left out. Each
  // section aligns its own column.
  EXPECT_EQ(list_->HelpText(),
            "List\n\n"
            "Usage:\n"
            "  app kv list [flags]\n\n"
            "Flags:\n"
            "  -a, --all               All\n"
            "  -h, --help              help for list\n"
            "  -n, --limit int         Maximum keys (default 1000)\n"
            "  -t, --tag stringArray   Tags\n\n"
            "Global Flags:\n"
            "      --profile string   Profile\n"
            "      --project string   Project\n");
}

}  // namespace
}  // namespace zori::cli
