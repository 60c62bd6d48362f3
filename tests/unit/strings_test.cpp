#include "base/strings.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"

namespace zori {
namespace {

constexpr std::string_view kLineSpace = " \t\n\r\v\f";

TEST(Strings, TrimTakesOnlyTheGivenBytesFromTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view chars;
    std::string_view left, right, both;
  } cases[] = {
      {" \ta b\t ", kBlanks, "a b\t ", " \ta b", "a b"},
      {"\n a \r\n", kBlanks, "\n a \r\n", "\n a \r\n", "\n a \r\n"},
      {"\n a \r\n", kLineSpace, "a \r\n", "\n a", "a"},
      {"\v\f", kLineSpace, "", "", ""},
      {"", kBlanks, "", "", ""},
      {"\xC2\xA0x", kLineSpace, "\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},  // no Unicode spaces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(TrimLeft(c.text, c.chars), c.left);
    EXPECT_EQ(TrimRight(c.text, c.chars), c.right);
    EXPECT_EQ(Trim(c.text, c.chars), c.both);
  }
}

TEST(Strings, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(LowerAscii("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_EQ(UpperAscii("name-1 \xC3\xA9"), "NAME-1 \xC3\xA9");
  EXPECT_EQ(LowerAscii('Q'), 'q');
  EXPECT_EQ(LowerAscii('@'), '@');
  EXPECT_TRUE(EqualFoldAscii("X-Username", "x-USERNAME"));
  EXPECT_FALSE(EqualFoldAscii("a", "ab"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\xA9", "\xC3\x89"));
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesOnceWhateverPathItTakes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = c.Release();
  EXPECT_FALSE(c.valid());
  EXPECT_EQ(c.Close(), 0);
  EXPECT_TRUE(IsOpen(kept));
  UniqueFd d(kept);
  EXPECT_EQ(d.Close(), 0);
  EXPECT_FALSE(IsOpen(kept));
}

}  // namespace
}  // namespace zori
