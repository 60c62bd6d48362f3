#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zori {
namespace {

// Each step of decoding `text`: the code point, or -1 for a byte that is
// not part of a well-formed sequence.
std::vector<int64_t> Steps(std::string_view text) {
  std::vector<int64_t> out;
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    Utf8Step step = DecodeUtf8(p, end);
    out.push_back(step.valid ? int64_t{step.code_point} : -1);
    p += step.length;
  }
  return out;
}

TEST(Utf8, DecodesWellFormedAndRefusesEachBadByteAlone) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int64_t> steps;
  } cases[] = {
      {"ascii", "a\x7f", {'a', 0x7f}},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {0xE9, 0x20AC, 0x1F600}},
      {"edges", "\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", {0x80, 0xFFFF, 0x10FFFF}},
      {"overlong two bytes", "\xC0\xAF", {-1, -1}},
      {"overlong three bytes", "\xE0\x80\xAF", {-1, -1, -1}},
      {"overlong four bytes", "\xF0\x80\x80\xAF", {-1, -1, -1, -1}},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", {-1, -1, -1, -1, -1, -1}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {-1, -1, -1, -1}},
      {"no lead byte",
       "\x80"
       "a",
       {-1, 'a'}},
      {"lead bytes that never start", "\xF5\xFF", {-1, -1}},
      {"truncated at the end", "a\xE2\x82", {'a', -1, -1}},
      {"truncated by ASCII",
       "\xF0\x9F"
       "a",
       {-1, -1, 'a'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Steps(c.text), c.steps);
  }
}

TEST(Utf8, AppendsWhatItDecodes) {
  for (uint32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
    SCOPED_TRACE(cp);
    std::string text;
    AppendUtf8(text, cp);
    EXPECT_EQ(Steps(text), std::vector<int64_t>{cp});
  }
}

TEST(Utf8, WhiteSpaceIsExactlyUnicodesSet) {
  const std::vector<uint32_t> space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                       0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x3000};
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool want = std::find(space.begin(), space.end(), cp) != space.end();
    if (IsUnicodeSpace(cp) != want) ADD_FAILURE() << "U+" << std::hex << cp;
  }
}

TEST(Utf8, TrimTakesWhiteSpaceFromBothEndsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"ascii", " \t\r\ndev\v\f", "dev"},
      {"nbsp",
       "\xC2\xA0"
       "dev"
       "\xC2\xA0",
       "dev"},
      {"nel, em space, line separator, ideographic space",
       "\xC2\x85\xE2\x80\x83"
       "dev"
       "\xE2\x80\xA8\xE3\x80\x80",
       "dev"},
      {"inner white space stays",
       "\xE2\x80\x83"
       "a b\xC2\xA0"
       "c ",
       "a b\xC2\xA0"
       "c"},
      {"zero width space is not white space",
       "\xE2\x80\x8B"
       "dev"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "dev"
       "\xE2\x80\x8B"},
      {"invalid bytes stay", "\xC2 dev \xA0", "\xC2 dev \xA0"},
      {"only white space", "\xE3\x80\x80 \xC2\xA0\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimUnicodeSpace(c.text), c.want);
  }
}

// One rule for every cut: a character the limit would split goes whole;
// bytes that are no character are cut where they fall. The rows marked
// "was" are where a copy of the rule disagreed before there was one.
TEST(Utf8, PrefixNeverEndsInsideACharacter) {
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string prefix;
  };
  const std::string a48(48, 'a'), a49(49, 'a');
  const Case cases[] = {
      {"short text stays whole", "short", 50, "short"},
      {"ASCII cut at the limit", std::string(60, 's'), 50, std::string(50, 's')},
      {"two-byte character split by the limit goes", a49 + "\xC3\xA9z", 50, a49},
      {"two-byte character ending at the limit stays", a48 + "\xC3\xA9z", 50, a48 + "\xC3\xA9"},
      {"four-byte character split after its second byte goes", a48 + "\xF0\x9F\x98\x80", 50, a48},
      {"four-byte character split after its third byte goes", "ab\xF0\x9F\x98\x80", 5, "ab"},
      {"three-byte character split after its lead goes", "\xE2\x82\xAC", 1, ""},
      {"stray continuation byte is cut where it falls", a49 + "\x80\x80", 50, a49 + "\x80"},
      // was: the dashboard's and the API's Clip backed over every
      // continuation byte and dropped "\x80\x80" too.
      {"run of stray continuation bytes is kept up to the limit", "a\x80\x80\x80\x80", 3,
       "a\x80\x80"},
      // was: the cron answer's cut dropped C0, C1 and F5 to FF as if they
      // started a character; they never do.
      {"byte that starts no character is kept", "ab\xFF\x80", 3, "ab\xFF"},
      {"C0 is no lead byte", "ab\xC0\x80", 3, "ab\xC0"},
      // was: the agent and e-mail tables' cut kept a lead byte when the
      // byte after the limit did not continue it.
      {"lead byte left alone at the limit goes", "ab\xE2z", 3, "ab"},
      {"limit zero", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8Prefix(c.text, c.max), c.prefix);
  }
}

TEST(Utf8, UnfinishedTailIsALeadByteShortOfItsContinuations) {
  struct Case {
    const char* name;
    std::string text;
    size_t tail;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "abc", 0},
      {"finished character", "a\xC3\xA9", 0},
      {"lone two-byte lead", "a\xC3", 1},
      {"three-byte character missing one", "a\xE2\x82", 2},
      {"four-byte character missing one", "\xF0\x9F\x98", 3},
      {"finished four-byte character", "\xF0\x9F\x98\x80", 0},
      {"stray continuation bytes", "a\x80\x80\x80\x80", 0},
      // was: the dashboard's text check took any byte of the form 11xxxxxx
      // for a lead and dropped it from a cut file.
      {"byte that starts no character", "a\xFF", 0},
      {"too many continuation bytes", "\xC3\xA9\x80", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8UnfinishedTail(c.text), c.tail);
  }
}

}  // namespace
}  // namespace zori
