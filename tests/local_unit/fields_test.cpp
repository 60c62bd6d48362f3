// Reading the members of request bodies: what passes, and the 400 each
// wrong kind of member gets.

#include "local/api/fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "output/json.h"

namespace zori::local {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On bad JSON the
// failure is recorded and an empty value lets the caller carry on.
output::Value Body(std::string_view json) {
  auto parsed = output::ParseJSON(json);
  EXPECT_TRUE(parsed) << json;
  return parsed ? *parsed : output::Value();
}

// The outcome of one read as one line: the value, or "400: message".
template <class T>
std::string Outcome(const Result<T>& result) {
  if (!result) return std::to_string(result.error().status) + ": " + result.error().message;
  // The branches must be `if constexpr`, since `std::to_string` does not compile for text. In the
  // optional cases the first `*` opens the Result and the second the optional inside it.
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return result->has_value() ? **result : "(absent)";
  } else {
    return result->has_value() ? std::to_string(**result) : "(absent)";
  }
}

// One body is read both ways. Null counts as absent, while empty text is a value: the optional
// read returns it and the required read refuses it.
TEST(Fields, ReadTextMembers) {
  struct Case {
    std::string_view body;
    std::string required, optional;
  };
  const Case cases[] = {
      {R"({"name":"web"})", "web", "web"},
      {R"({"name":""})", "400: name is required (text)", ""},
      {R"({})", "400: name is required (text)", "(absent)"},
      {R"({"name":null})", "400: name is required (text)", "(absent)"},
      {R"({"name":5})", "400: name is required (text)", "400: name must be text"},
      {R"({"name":["a"]})", "400: name is required (text)", "400: name must be text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    output::Value body = Body(c.body);
    EXPECT_EQ(Outcome(RequiredText(body, "name")), c.required);
    EXPECT_EQ(Outcome(OptionalText(body, "name")), c.optional);
  }
}

// The same name goes through two rules. `CheckName` takes up to 80 characters and a leading '-'.
// `RequiredName` stops at 63 and refuses that dash, so a name of 64 to 80 characters passes the
// first and fails the second. Empty text gets the "required" message before the name rule is
// looked at.
TEST(Fields, NamesAreShortAndPlain) {
  const std::string kNameRule = "400: queue names are 1 to 80 letters, digits, '.', '_' or '-'";
  const std::string kRefRule = "400: service must be 1 to 63 letters, digits, '.', '_' or '-'";
  struct Case {
    std::string name;
    std::string checked, referenced;
  };
  const Case cases[] = {
      {"jobs-1.v2_x", "jobs-1.v2_x", "jobs-1.v2_x"},
      {"-dash", "-dash", kRefRule},
      {".hidden", kNameRule, kRefRule},
      {"", kNameRule, "400: service is required (text)"},
      {"a b", kNameRule, kRefRule},
      {"a/b", kNameRule, kRefRule},
      {"caf\xc3\xa9", kNameRule, kRefRule},
      {std::string(63, 'n'), std::string(63, 'n'), std::string(63, 'n')},
      {std::string(64, 'n'), std::string(64, 'n'), kRefRule},
      {std::string(80, 'n'), std::string(80, 'n'), kRefRule},
      {std::string(81, 'n'), kNameRule, kRefRule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(CheckName("queue", c.name)), c.checked);
    output::Value body(output::Object{{"service", output::Value(c.name)}});
    EXPECT_EQ(Outcome(RequiredName(body, "service")), c.referenced);
  }
}

// The value counts, not its spelling, so 3.0 and 1e3 pass. 1e300 is whole too, but fits no integer
// type and gets the same refusal as 1.5.
TEST(Fields, WholeNumbersOnly) {
  struct Case {
    std::string_view body;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"n":42})", "42"},
      {R"({"n":-7})", "-7"},
      {R"({"n":3.0})", "3"},
      {R"({"n":1e3})", "1000"},
      {R"({})", "(absent)"},
      {R"({"n":null})", "(absent)"},
      {R"({"n":1.5})", "400: n must be a whole number"},
      {R"({"n":"42"})", "400: n must be a whole number"},
      {R"({"n":true})", "400: n must be a whole number"},
      {R"({"n":1e300})", "400: n must be a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Outcome(OptionalInt(Body(c.body), "n")), c.outcome);
  }
}

TEST(Fields, ClipCutsAtACharacterBoundary) {
  EXPECT_EQ(Clip("short", 5), "short");
  // The limit counts bytes of the text kept, without the ellipsis: 4 bytes remain and "…" adds
  // three more.
  EXPECT_EQ(Clip("longer", 4), "long…");
  // "é" is two bytes: a cut inside it steps back before it.
  EXPECT_EQ(Clip("ab\xc3\xa9"
                 "cd",
                 3),
            "ab…");
  // Two letters and the two bytes of "é" fill the limit of 4 exactly, so the character stays. The
  // literal is split because a `\x` escape would otherwise swallow the hex digits 'c' and 'd'.
  EXPECT_EQ(Clip("ab\xc3\xa9"
                 "cd",
                 4),
            "ab\xc3\xa9…");
  // Stepping back from inside the first character reaches the start of the text, which leaves only
  // the ellipsis.
  EXPECT_EQ(Clip("\xe2\x82\xac", 1), "…");
}

}  // namespace
}  // namespace zori::local
