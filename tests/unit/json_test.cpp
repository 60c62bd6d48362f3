#include "output/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/utf8.h"

namespace zori::output {
namespace {

struct TextCase {
  const char* name;
  std::string input;
  std::string want;
};

std::string Compact(std::string_view text) {
  Expected<Value> v = ParseJSON(text);
  if (!v) return "error: " + v.error().message;
  return WriteCompact(*v);
}

TEST(JsonParser, RoundTripsCanonicalDocuments) {
  const std::vector<std::string> docs = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "42",
      "-17",
      "3.5",
      "\"\"",
      "\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"",
      "[]",
      "{}",
      "[1,\"a\",null,true,{\"k\":[]}]",
      "{\"a\":{\"b\":{\"c\":[1,2,{}]}},\"b\":-1.5e-10}",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(Compact(doc), doc);
  }
}

TEST(JsonParser, AcceptsValidDocuments) {
  const std::vector<TextCase> cases = {
      {"surrounding white space", " \t\r\n[ 1 , 2 ]\n ", "[1,2]"},
      {"exponents", "[1e2, 1E2, 1e+2, 1.5e-3, -0.0]", "[100,100,100,0.0015,-0]"},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u0041")", R"("\"\\/\b\f\n\r\tA")"},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high surrogate", R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
      {"lone low surrogate", R"("\udc00")", "\"\xEF\xBF\xBD\""},
      {"high then non-low escape", R"("\ud800\u0041")",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"two highs then low", R"("\ud800\ud83d\ude00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      {"duplicate keys, last wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"keys sorted by bytes", R"({"b":1,"B":2,"a":3,"\u00e9":4})",
       "{\"B\":2,\"a\":3,\"b\":1,\"\xC3\xA9\":4}"},
      {"underflow rounds to zero", "[1e-400,-1e-400]", "[0,-0]"},
      {"smallest denormal", "5e-324", "5e-324"},
      {"largest double", "1.7976931348623157e308", "1.7976931348623157e+308"},
      {"large integer loses precision", "12345678901234567890", "12345678901234567000"},
      {"many digits rounded", "0.10000000000000000555", "0.1"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compact(c.input), c.want);
  }
}

TEST(JsonParser, ReplacesEachInvalidUtf8Byte) {
  const std::vector<TextCase> cases = {
      {"stray continuation", "\"a\x80z\"", "a\xEF\xBF\xBDz"},
      {"invalid lead", "\"\xFF\xFE\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated three-byte", "\"\xE2\x82z\"", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"truncated four-byte", "\"\xF0\x9F\x98z\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"overlong", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<Value> v = ParseJSON(c.input);
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->as_string(), c.want);
  }
}

TEST(JsonParser, RejectsInvalidDocuments) {
  const std::vector<TextCase> cases = {
      {"empty", "", "unexpected end of JSON input"},
      {"only blanks", "  \n", "unexpected end of JSON input"},
      {"trailing comma in array", "[1,]", "invalid character ']' looking for beginning of value"},
      {"trailing comma in object", R"({"a":1,})",
       "invalid character '}' looking for beginning of object key string"},
      {"comment", "[1 /* x */]", "invalid character '/' after array element"},
      {"leading zero", "01", "invalid character '1' after top-level value"},
      {"NaN", "NaN", "invalid character 'N' looking for beginning of value"},
      {"plus sign", "+1", "invalid character '+' looking for beginning of value"},
      {"bare point", ".5", "invalid character '.' looking for beginning of value"},
      {"point without digits", "1.x",
       "invalid character 'x' after decimal point in numeric literal"},
      {"empty exponent", "1e", "unexpected end of JSON input"},
      {"minus alone", "-", "unexpected end of JSON input"},
      {"minus letter", "-a", "invalid character 'a' in numeric literal"},
      {"raw newline in string", "\"a\nb\"", "invalid character '\\n' in string literal"},
      {"raw control in string", "\"\x01\"", "invalid character '\\x01' in string literal"},
      {"unterminated string", "\"abc", "unexpected end of JSON input"},
      {"bad escape", R"("\x")", "invalid character 'x' in string escape code"},
      {"bad hex escape", R"("\u12g4")",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"single quotes", "'a'", "invalid character '\\'' looking for beginning of value"},
      {"bad literal", "tru", "unexpected end of JSON input"},
      {"misspelt literal", "nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"two values", "1 2", "invalid character '2' after top-level value"},
      {"missing colon", R"({"a" 1})", "invalid character '1' after object key"},
      {"unquoted key", "{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"missing comma", R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"unclosed array", "[1,2", "unexpected end of JSON input"},
      {"overflow", "1e400", "cannot unmarshal number 1e400 into a 64-bit float"},
      {"negative overflow", "[-2e308]", "cannot unmarshal number -2e308 into a 64-bit float"},
      {"syntax beats overflow", "[1e400,x]",
       "invalid character 'x' looking for beginning of value"},
      {"byte order mark", "\xEF\xBB\xBF{}",
       "invalid character '\xC3\xAF' looking for beginning of value"},
      {"C1 byte", "\x85", "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<Value> v = ParseJSON(c.input);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, c.want);
  }
}

TEST(JsonParser, LimitsNestingDepthTo10000) {
  for (const char* pair : {"[]", "{}"}) {
    SCOPED_TRACE(pair);
    auto nested = [&](size_t depth) {
      if (pair[0] == '[') return std::string(depth, '[') + std::string(depth, ']');
      std::string s;
      for (size_t i = 0; i + 1 < depth; ++i) s += "{\"a\":";
      return s + "{}" + std::string(depth - 1, '}');
    };
    Expected<Value> ok = ParseJSON(nested(10000));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(WriteCompact(*ok), nested(10000));
    Expected<Value> deep = ParseJSON(nested(10001));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message,
              std::string("invalid character '") + pair[0] + "' exceeded max depth");
  }
  // Far deeper input fails just as cleanly, without using the stack.
  EXPECT_FALSE(ParseJSON(std::string(1'000'000, '[')).has_value());
}

TEST(JsonReindent, MatchesParseThenWriteIndented) {
  const std::vector<std::string> docs = {
      "null",
      "true",
      "-0",
      "1e400",
      "[1e-400]",
      "12345678901234567890",
      "\"\"",
      R"({"b":1,"a":{"d":[],"c":{}},"b":2,"a":3})",
      R"({"z":{"k":1,"k":{"x":[1,{"k":2,"j":3}]}},"y":[{},[],[[]]]})",
      R"([{"name":"web","id":"p1"},{"id":"p2","name":"<x> & \u2028","n":1e21}])",
      R"({"\u00e9":1,"e":2,"\ud83d\ude00":3,"E":4,"":5})",
      "{\"k\\n\":\"a\x80z\",\"k\\u000a\":\"b\"}",
      " [ 1 , 2.5e3 , -0.000001 , 1.5e-7 ] ",
      "[1,]",
      "{\"a\":1,}",
      "",
      "{} x",
      "[\"\x01\"]",
      "[1e400,x]",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    Expected<Value> parsed = ParseJSON(doc);
    Expected<std::string> reindented = ReindentJSON(doc);
    ASSERT_EQ(parsed.has_value(), reindented.has_value());
    if (parsed) {
      EXPECT_EQ(*reindented, WriteIndented(*parsed));
    } else {
      EXPECT_EQ(reindented.error().message, parsed.error().message);
    }
  }
}

// Random documents, written with random spacing, duplicate keys, escapes
// and stray bytes: both paths must agree on every one.
class RandomDocument {
 public:
  explicit RandomDocument(uint32_t seed) : state_(seed) {}

  std::string Make(int depth) {
    const uint32_t r = Next(depth > 0 ? 10 : 5);
    if (r == 0) return Pick({"null", "true", "false"});
    if (r == 1) {
      return Pick({"0", "-0", "7", "-12", "1e2", "2.5E-3", "1e21", "1e-7", "123456789012345678",
                   "0.000001", "-1.5e300", "1e-400", "3.14159"});
    }
    if (r < 5) return String();
    if (r < 7) {
      std::string s = "[" + Space();
      const int n = static_cast<int>(Next(4));
      for (int i = 0; i < n; ++i) s += (i ? "," : "") + Space() + Make(depth - 1) + Space();
      return s + "]";
    }
    std::string s = "{" + Space();
    const int n = static_cast<int>(Next(6));
    for (int i = 0; i < n; ++i) {
      s += (i ? "," : "") + Space() +
           Pick({"\"a\"", "\"b\"", "\"B\"", "\"\\u0061\"", "\"\"", "\"\xC3\xA9\"", "\"\\u00e9\""}) +
           Space() + ":" + Make(depth - 1);
    }
    return s + Space() + "}";
  }

 private:
  uint32_t Next(uint32_t n) {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) % n;
  }
  std::string Pick(std::initializer_list<const char*> options) {
    return *(options.begin() + Next(static_cast<uint32_t>(options.size())));
  }
  std::string Space() { return Pick({"", "", " ", "\n  ", "\t"}); }
  std::string String() {
    std::string s = "\"";
    const int n = static_cast<int>(Next(6));
    for (int i = 0; i < n; ++i) {
      s += Pick({"a", "<", "&", "\\n", "\\\"", "\\/", "\\u001b", "\\ud83d\\ude00", "\\udc00",
                 "\xE2\x80\xA8", "\xFF", "\xE2\x82", "\xC3\xA9", "\x7f", "\\\\"});
    }
    return s + "\"";
  }
  uint32_t state_;
};

TEST(JsonReindent, AgreesWithValuesOnRandomDocuments) {
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    const std::string doc = RandomDocument(seed).Make(4);
    SCOPED_TRACE(doc);
    Expected<Value> parsed = ParseJSON(doc);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    Expected<std::string> reindented = ReindentJSON(doc);
    ASSERT_TRUE(reindented.has_value());
    ASSERT_EQ(*reindented, WriteIndented(*parsed));
    // The canonical form reads back to the same value.
    Expected<Value> again = ParseJSON(WriteCompact(*parsed));
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(*again, *parsed);
  }
}

TEST(JsonReindent, HandlesTheDepthLimit) {
  // Indented output grows with the square of the depth (200 MB at the
  // limit), so the writer is exercised at a fifth of it.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  Expected<std::string> text = ReindentJSON(deep);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->substr(0, 4), "[\n  ");
  EXPECT_EQ(text->size(), 2u * 1999 * 2000 + 2 * 1999 + 2);
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  Expected<std::string> error = ReindentJSON(too_deep);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message, "invalid character '[' exceeded max depth");
}

TEST(JsonWriter, EscapesAngleBracketsAndAmpersand) {
  EXPECT_EQ(WriteCompact(Value("<a href=\"x\">&amp;</a>")),
            R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")");
}

TEST(JsonWriter, EscapesControlAndSpecialCharacters) {
  const std::vector<TextCase> cases = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1b\x1f", 4),
       R"("\u0000\u0001\u001b\u001f")"},
      {"delete stays raw", "\x7f", "\"\x7f\""},
      {"slash stays raw", "a/b", R"("a/b")"},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"valid non-ASCII raw", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xFFz", R"("a\ufffdz")"},
      {"truncated sequence, one replacement per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"truncated at end after valid", "\xC3\xA9\xC3", "\"\xC3\xA9\\ufffd\""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteCompact(Value(c.input)), c.want);
  }
}

// The minimal escaping keeps every byte JSON allows raw; the canonical one
// is the writer's. The same inputs in both show where they part.
TEST(JsonWriter, QuotesInTheCanonicalAndTheMinimalEscaping) {
  struct Case {
    const char* name;
    std::string input;
    std::string canonical;
    std::string minimal;
  };
  const std::vector<Case> cases = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"newline, return, tab", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"backspace and form feed", "\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"other controls", std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")",
       R"("\u0000\u0001\u001b\u001f")"},
      {"delete", "\x7f", "\"\x7f\"", "\"\x7f\""},
      {"angle brackets and ampersand", "<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"line and paragraph separators", "x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")",
       "\"x\xE2\x80\xA8y\xE2\x80\xA9\""},
      {"invalid UTF-8", "a\xFF\xE2\x82z", R"("a\ufffd\ufffd\ufffdz")", "\"a\xFF\xE2\x82z\""},
      {"valid non-ASCII", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"",
       "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string canonical = "prefix:";
    AppendQuoted(canonical, c.input);
    EXPECT_EQ(canonical, "prefix:" + c.canonical);
    std::string minimal = "prefix:";
    AppendQuoted(minimal, c.input, JSONEscaping::kMinimal);
    EXPECT_EQ(minimal, "prefix:" + c.minimal);
  }
}

TEST(JsonWriter, EscapesKeysToo) {
  Object o;
  o["<k>"] = Value(1);
  EXPECT_EQ(WriteCompact(Value(o)), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriter, FormatsNumbersForJSON) {
  struct Case {
    double d;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-17, "-17"},
      {3.5, "3.5"},
      {0.1, "0.1"},
      {1e6, "1000000"},
      {0.000001, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {-2.5e300, "-2.5e+300"},
      {123456789012345678901234.0, "1.2345678901234569e+23"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumberForJSON(c.d), c.want);
  }
}

TEST(JsonWriter, WritesIntKindAsPlainInteger) {
  EXPECT_EQ(WriteCompact(Value(int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(WriteCompact(Value(-5)), "-5");
  EXPECT_EQ(Render(Value(int64_t{10000000})), "10000000");
}

TEST(JsonWriter, IndentsTwoBlanksPerLevel) {
  Expected<Value> v = ParseJSON(R"({"b":[true,{},[],{"x":null}],"a":1})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteIndented(*v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(WriteIndented(Value(Object())), "{}");
  EXPECT_EQ(WriteIndented(Value(Array())), "[]");
  EXPECT_EQ(WriteIndented(Value("<")), R"("\u003c")");
}

TEST(JsonWriter, ReportsNonFiniteNumbersAsNotEncodable) {
  EXPECT_TRUE(IsJSONEncodable(Value(Array{Value(1.0), Value("x")})));
  Object o;
  o["a"] = Value(Array{Value(std::numeric_limits<double>::infinity())});
  EXPECT_FALSE(IsJSONEncodable(Value(o)));
}

TEST(JsonRender, FormatsNumbersForText) {
  struct Case {
    double d;
    const char* want;
  };
  const std::vector<Case> cases = {
      {0, "0"},
      {42, "42"},
      {-42, "-42"},
      {3.5, "3.5"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {999999, "999999"},
      {123456, "123456"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {-1e6, "-1e+06"},
      {1048576, "1.048576e+06"},
      {1e-5, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {1.7e9, "1.7e+09"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {123456789, "1.23456789e+08"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatNumberForText(c.d), c.want);
  }
}

TEST(JsonRender, RendersEveryKind) {
  const std::vector<TextCase> cases = {
      {"string raw", R"("a\"b <x>\nc")", "a\"b <x>\nc"},
      {"number", "1048576", "1.048576e+06"},
      {"true", "true", "true"},
      {"false", "false", "false"},
      {"null", "null", "<nil>"},
      {"object sorted", R"({"b":2,"a":"x"})", "map[a:x b:2]"},
      {"empty object", "{}", "map[]"},
      {"array", R"(["x","y"])", "[x y]"},
      {"empty array", "[]", "[]"},
      {"nested", R"({"a":[1,null,{"z":[]}]})", "map[a:[1 <nil> map[z:[]]]]"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Expected<Value> v = ParseJSON(c.input);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(Render(*v), c.want);
  }
}

TEST(JsonValue, LooksUpMembersWithoutFailing) {
  Expected<Value> v = ParseJSON(R"({"name":"web","n":2,"nil":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["name"].as_string(), "web");
  EXPECT_TRUE((*v)["missing"].is_null());
  EXPECT_TRUE((*v)["name"]["deeper"].is_null());
  EXPECT_TRUE(v->contains("nil"));
  EXPECT_FALSE(v->contains("missing"));
  EXPECT_EQ(v->GetString("name"), "web");
  EXPECT_EQ(v->GetString("n"), "");
  EXPECT_EQ((*v)["n"].as_number(), 2.0);
  EXPECT_EQ(Value(int64_t{7}).as_number(), 7.0);
  EXPECT_TRUE(Value()["x"].is_null());
}

TEST(TableHeader, UpperCasesEveryScriptWithSimpleMappings) {
  const std::vector<TextCase> cases = {
      {"ascii", "user_id", "USER_ID"},
      {"latin-1", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},         // été
      {"y diaeresis", "\xC3\xBF", "\xC5\xB8"},                       // ÿ -> Ÿ
      {"sharp s unchanged", "\xC3\x9F", "\xC3\x9F"},                 // ß
      {"latin extended-a", "\xC5\x82\xC4\x8D", "\xC5\x81\xC4\x8C"},  // łč
      {"dotless i", "\xC4\xB1", "I"},
      {"greek", "\xCE\xB1\xCF\x82", "\xCE\x91\xCE\xA3"},                                     // ας
      {"cyrillic", "\xD0\xB8\xD0\xBC\xD1\x8F\xD1\x91", "\xD0\x98\xD0\x9C\xD0\xAF\xD0\x81"},  // имяё
      {"invalid byte", "a\xFF", "A\xEF\xBF\xBD"},
      {"vietnamese", "\xE1\xBA\xA1", "\xE1\xBA\xA0"},                // ạ
      {"schwa", "\xC9\x99", "\xC6\x8F"},                             // ə
      {"latin extended-b", "\xC6\x80\xC7\x86", "\xC9\x83\xC7\x84"},  // ƀǆ
      {"armenian", "\xD5\xA1", "\xD4\xB1"},                          // ա
      {"greek with breathing", "\xE1\xBC\x80", "\xE1\xBC\x88"},      // ἀ
      {"greek with ypogegrammeni", "\xE1\xBE\x80", "\xE1\xBE\x88"},  // ᾀ, simple form
      {"cherokee small letter", "\xEA\xAD\xB0", "\xE1\x8E\xA0"},     // ꭰ
      {"full-width", "\xEF\xBD\x81", "\xEF\xBC\xA1"},                // ａ
      {"circled", "\xE2\x93\x90", "\xE2\x92\xB6"},                   // ⓐ
      {"deseret", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},           // 𐐨
      {"no one-to-one mapping", "\xC5\x89\xEF\xAC\x80", "\xC5\x89\xEF\xAC\x80"},  // ŉﬀ
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToUpper(c.input), c.want);
  }
}

}  // namespace
}  // namespace zori::output
