#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace zori {
namespace {

TEST(Quote, EscapesEveryCodePointThatIsNotPrintable) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"ascii escapes", "a\"b\\c\n\t\x01\x7f", R"("a\"b\\c\n\t\x01\x7f")"},
      {"letters, marks, symbols", "h\xc3\xa9 \xe4\xb8\x96 e\xcc\x81 \xf0\x9f\x98\x80",
       "\"h\xc3\xa9 \xe4\xb8\x96 e\xcc\x81 \xf0\x9f\x98\x80\""},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       R"("a\u2028b")"},
      {"paragraph separator", "\xe2\x80\xa9", R"("\u2029")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"right-to-left override", "\xe2\x80\xae", R"("\u202e")"},
      {"soft hyphen (format)", "\xc2\xad", R"("\u00ad")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"C1 control", "\xc2\x9b", R"("\u009b")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned, BMP", "\xcd\xb8", R"("\u0378")"},
      {"unassigned, astral", "\xf0\x9f\xbf\xbe", R"("\U0001fffe")"},
      {"invalid byte", "\xff", R"("\xff")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteVisible(c.in), c.want);
  }
}

TEST(Quote, PrintableTableEdges) {
  for (uint32_t r : {0x20u, 0x41u, 0x7Eu, 0xA1u, 0x4E16u, 0x1F600u, 0x2FA1Du}) {
    EXPECT_TRUE(IsPrintable(r)) << std::hex << r;
  }
  for (uint32_t r : {0x0u, 0x1Fu, 0x7Fu, 0x85u, 0xA0u, 0x2028u, 0xD800u, 0xFEFFu, 0xFFFFu, 0xE0001u,
                     0x10FFFFu, 0x110000u}) {
    EXPECT_FALSE(IsPrintable(r)) << std::hex << r;
  }
}

TEST(Quote, QuoteByteNamesOneByteInSingleQuotes) {
  struct Case {
    unsigned char in;
    const char* want;
  };
  const Case cases[] = {
      {'x', "'x'"},        {'\'', "'\\''"},      {'"', "'\"'"},     {'\\', "'\\\\'"},
      {'\n', "'\\n'"},     {0x01, "'\\x01'"},    {0x7F, "'\\x7f'"}, {0x85, "'\\u0085'"},
      {0xAD, "'\\u00ad'"}, {0xE9, "'\xC3\xA9'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteByte(c.in), c.want);
  }
}

}  // namespace
}  // namespace zori
