/*
 * Checks Base64 encoding, both ways of reading it back, and the hex form of SHA-256 digests. The
 * canonical and tolerant readings run over one table, so each row shows where they differ.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "base/sha256.h"

namespace zori {
namespace {

TEST(Base64, EncodingRoundTripsEveryLength) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("h"), "aA==");
  EXPECT_EQ(Base64Encode("he"), "aGU=");
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths run 0, 37, 74 and on to 222. As 37 leaves 1 when divided by 3, all three padding cases
  // come up.
  for (size_t n = 0; n <= all.size(); n += 37) {
    // Taken from the end, so even the short inputs hold bytes above 127.
    std::string bytes = all.substr(all.size() - n);
    SCOPED_TRACE(n);
    std::string text = Base64Encode(bytes);
    // Each started group of three bytes gives four characters: 37 bytes make 13 groups, so 52.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(Base64Decode(text).value(), bytes);
    EXPECT_EQ(Base64Decode(text, Base64Reading::kTolerant).value(), bytes);
  }
}

TEST(Base64, EachReadingAcceptsItsOwnForms) {
  struct Case {
    std::string text;
    const char* canonical;  // nullptr: refused
    const char* tolerant;
  } cases[] = {
      {"", "", ""},
      {"aGVsbG8=", "hello", "hello"},
      {"YWJj", "abc", "abc"},
      {"aGVs\r\nbG8=", "hello", "hello"},
      {"aG Vs\tbG8=", "hello", nullptr},  // blanks only between key lines
      {"YR==", nullptr, "a"},             // stray low bits
      {"aGY=", "hf", "hf"},
      {"aGZ=", nullptr, "hf"},
      {"aGk", nullptr, nullptr},       // a short group
      {"aGk=aGk=", nullptr, nullptr},  // data after padding
      {"a===", nullptr, nullptr},
      {"ab=c", nullptr, nullptr},
      {"aGk-", nullptr, nullptr},  // the URL alphabet is another one
      {"a$==", nullptr, nullptr},
      {std::string("aGVs\0bG8=", 9), nullptr, nullptr},
      {"QU\xb1\xbb", nullptr, nullptr},
      {"QUJ\xc4", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (auto [reading, want] : {std::pair{Base64Reading::kCanonical, c.canonical},
                                 std::pair{Base64Reading::kTolerant, c.tolerant}}) {
      auto got = Base64Decode(c.text, reading);
      if (want == nullptr) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "illegal base64 data");
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, want);
      }
    }
  }
}

TEST(Digests, HexOfSha256) {
  // The leading zero must stay, and a byte above 127 must not be widened as a negative number.
  EXPECT_EQ(HexLower("\x01\xab"), "01ab");
  EXPECT_EQ(HexLower(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexLower(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zori
