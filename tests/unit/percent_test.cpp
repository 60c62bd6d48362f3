#include "base/percent.h"

#include <gtest/gtest.h>

#include <string>

#include "client/http.h"

namespace zori {
namespace {

TEST(Percent, EachPlaceInAUrlKeepsItsOwnPunctuation) {
  const std::string text = "a b/c;d,e?f:g@h&i=j+k$l!m(n)o*p'q~r-s_t.u#v%w\xC3\xA9";
  struct Case {
    const char* name;
    PercentSet set;
    std::string encoded;
  };
  const Case cases[] = {
      {"unreserved", PercentSet::kUnreserved,
       "a%20b%2Fc%3Bd%2Ce%3Ff%3Ag%40h%26i%3Dj%2Bk%24l%21m%28n%29o%2Ap%27q~r-s_t.u%23v%25w%C3%A9"},
      {"path", PercentSet::kPath,
       "a%20b/c;d,e%3Ff:g@h&i=j+k$l%21m%28n%29o%2Ap%27q~r-s_t.u%23v%25w%C3%A9"},
      {"path segment", PercentSet::kPathSegment,
       "a%20b%2Fc%3Bd%2Ce%3Ff:g@h&i=j+k$l%21m%28n%29o%2Ap%27q~r-s_t.u%23v%25w%C3%A9"},
      {"host", PercentSet::kHost,
       "a%20b%2Fc;d,e%3Ff:g%40h&i=j+k$l!m(n)o*p'q~r-s_t.u%23v%25w%C3%A9"},
      {"user info", PercentSet::kUserInfo,
       "a%20b%2Fc;d,e%3Ff%3Ag%40h&i=j+k$l%21m%28n%29o%2Ap%27q~r-s_t.u%23v%25w%C3%A9"},
      {"query component", PercentSet::kQueryComponent,
       "a+b%2Fc%3Bd%2Ce%3Ff%3Ag%40h%26i%3Dj%2Bk%24l%21m%28n%29o%2Ap%27q~r-s_t.u%23v%25w%C3%A9"},
      {"fragment", PercentSet::kFragment,
       "a%20b/c;d,e?f:g@h&i=j+k$l!m(n)o*p%27q~r-s_t.u%23v%25w%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentEncode(text, c.set), c.encoded);
    PlusSign plus = c.set == PercentSet::kQueryComponent ? PlusSign::kBlank : PlusSign::kLiteral;
    EXPECT_EQ(PercentDecode(c.encoded, plus), text);
  }
}

TEST(Percent, UnreservedAndSubDelimitersAreExactlyTheirCharacters) {
  std::string unreserved, sub_delimiters;
  for (int c = 0; c < 256; ++c) {
    if (IsUnreserved(static_cast<unsigned char>(c))) unreserved += static_cast<char>(c);
    if (IsSubDelimiter(static_cast<unsigned char>(c))) sub_delimiters += static_cast<char>(c);
  }
  EXPECT_EQ(unreserved, "-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
  EXPECT_EQ(sub_delimiters, "!$&'()*+,;=");
}

// zori-local decodes a request's path with '+' as itself and its query with
// '+' as a blank: every byte the client escapes must come back unchanged.
TEST(Percent, WhatTheClientEscapesTheServerDecodesBack) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  for (const std::string& text : {every_byte, std::string("a+b c%2B"), std::string()}) {
    EXPECT_EQ(PercentDecode(client::PathEscape(text), PlusSign::kLiteral), text);
    EXPECT_EQ(PercentDecode(client::QueryEscape(text), PlusSign::kBlank), text);
  }
}

TEST(Percent, DecodingRefusesAnEscapeWithoutTwoHexDigits) {
  struct Case {
    const char* in;
    PlusSign plus;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"%41%62%2b+", PlusSign::kLiteral, "Ab++"},
      {"%41%62%2b+", PlusSign::kBlank, "Ab+ "},
      {"%00", PlusSign::kLiteral, std::string(1, '\0')},
      {"%e2%82%AC", PlusSign::kLiteral, "\xE2\x82\xAC"},
      {"", PlusSign::kLiteral, ""},
      {"a%", PlusSign::kLiteral, std::nullopt},
      {"a%2", PlusSign::kLiteral, std::nullopt},
      {"%g0", PlusSign::kLiteral, std::nullopt},
      {"%0g", PlusSign::kBlank, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in, c.plus), c.out);
  }
}

}  // namespace
}  // namespace zori
