#include "output/print.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/exit.h"

namespace zori::output {
namespace {

Array Rows(std::string_view json) {
  std::optional<Error> error;
  Array rows = ParseJSONArray(json, &error);
  EXPECT_FALSE(error.has_value()) << error->message;
  return rows;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `body` with standard output sent to a temporary file and returns
// what it wrote, through zori::Out's buffer included.
std::string CaptureStdout(const std::function<void()>& body) {
  FlushOut();
  char path[] = "/tmp/zori_print_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  FlushOut();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::string text = ReadFile(path);
  unlink(path);
  return text;
}

TEST(PrintTable, PadsEveryCellToItsColumnsWidestEntry) {
  const Array rows = Rows(R"([{"id":"a1","name":"web"},{"id":"b22","name":"x"}])");
  EXPECT_EQ(FormatTable(rows, {"id", "name"}),
            "ID   NAME\n"
            "---  ----\n"
            "a1   web \n"
            "b22  x   \n");
}

TEST(PrintTable, PrintsNoResultsForNoRows) {
  for (const std::vector<std::string>& columns :
       {std::vector<std::string>{}, std::vector<std::string>{"id", "name"}}) {
    SCOPED_TRACE(columns.size());
    EXPECT_EQ(FormatTable({}, columns), "(no results)\n");
  }
}

TEST(PrintTable, FormatsCells) {
  struct Case {
    const char* name;
    const char* rows;
    std::vector<std::string> columns;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"numbers in text rendering",
       R"([{"n":1048576},{"n":123456},{"n":0.5},{"n":0.00001}])",
       {"n"},
       "N           \n"
       "------------\n"
       "1.048576e+06\n"
       "123456      \n"
       "0.5         \n"
       "1e-05       \n"},
      {"missing key, null, nested values",
       R"([{"a":null,"m":{"b":1,"a":"x"},"l":["x","y"]},{}])",
       {"a", "m", "l", "z"},
       "A      M             L      Z    \n"
       "-----  ------------  -----  -----\n"
       "<nil>  map[a:x b:1]  [x y]  <nil>\n"
       "<nil>  <nil>         <nil>  <nil>\n"},
      {"long value widens header and rule",
       R"([{"id":"abcdefgh"}])",
       {"id"},
       "ID      \n"
       "--------\n"
       "abcdefgh\n"},
      {"columns default to first row keys in byte order",
       R"([{"b":1,"a":2,"C":3},{"a":"z"}])",
       {},
       "C      A  B    \n"
       "-----  -  -----\n"
       "3      2  1    \n"
       "<nil>  z  <nil>\n"},
      {"widths count bytes",
       "[{\"name\":\"\xC3\xA9t\xC3\xA9\"}]",
       {"name"},
       "NAME \n"
       "-----\n"
       "\xC3\xA9t\xC3\xA9\n"},
      {"header upper-cased beyond ASCII",
       R"([{"x":1}])",
       {"\xC3\xA9tat"},
       "\xC3\x89TAT\n"
       "-----\n"
       "<nil>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTable(Rows(c.rows), c.columns), c.want);
  }
}

// On a terminal a control character takes four columns ("\x1b"), so the
// columns are measured on the escaped text; elsewhere on the bytes.
TEST(PrintTable, MeasuresWhatATerminalShows) {
  const Array rows = Rows(R"([{"id":"x\u001by","n":1},{"id":"\u009b","n":2}])");
  EXPECT_EQ(FormatTable(rows, {"id", "n"}, CellEscape::kForTerminal),
            "ID      N\n"
            "------  -\n"
            "x\\x1by  1\n"
            "\\u009b  2\n");
  EXPECT_EQ(FormatTable(rows, {"id", "n"}),
            "ID   N\n"
            "---  -\n"
            "x\x1by  1\n"
            "\xC2\x9B   2\n");
  // A key from the platform can be a column name: escaped in the header too.
  EXPECT_EQ(FormatTable(Rows(R"([{"a\u0007":1}])"), {}, CellEscape::kForTerminal),
            "A\\x07\n"
            "-----\n"
            "1    \n");
}

TEST(PrintTable, TreatsNonObjectRowsAsEmpty) {
  const Array rows = {Value("text"), Value(Object{{"id", Value("a")}})};
  EXPECT_EQ(FormatTable(rows, {"id"}),
            "ID   \n"
            "-----\n"
            "<nil>\n"
            "a    \n");
  // With no columns given and a first row without keys there are none.
  EXPECT_EQ(FormatTable(rows, {}), "\n\n\n\n");
}

TEST(PrintTable, WritesToStandardOutput) {
  const Array rows = Rows(R"([{"id":"a1"}])");
  EXPECT_EQ(CaptureStdout([&] { PrintTable(rows, {"id"}); }), "ID\n--\na1\n");
  EXPECT_EQ(CaptureStdout([&] { PrintTable({}, {"id"}); }), "(no results)\n");
}

TEST(PrintJSON, FormatsBodies) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"204 with any body", 204, R"({"a":1})", "Done.\n"},
      {"204 with empty body", 204, "", "Done.\n"},
      {"200 with empty body", 200, "", "\n"},
      {"keys reordered", 200, R"({"name":"web","id":"p1"})",
       "{\n  \"id\": \"p1\",\n  \"name\": \"web\"\n}\n"},
      {"large integer in double precision", 200, "12345678901234567890", "12345678901234567000\n"},
      {"html escaped", 200, R"(["<b>&"])", "[\n  \"\\u003cb\\u003e\\u0026\"\n]\n"},
      {"numbers", 200, "[1e21,1e-7,0.000001,1e20]",
       "[\n  1e+21,\n  1e-7,\n  0.000001,\n  100000000000000000000\n]\n"},
      {"not JSON printed unchanged", 500, "<html>oops</html>", "<html>oops</html>\n"},
      {"trailing garbage printed unchanged", 200, "{} x", "{} x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatJSONBody(c.status, c.body), c.want);
  }
}

TEST(PrintJSON, FormatJSONReturnsTheBodyAndErrorOnFailure) {
  Formatted bad = FormatJSON("{oops");
  EXPECT_EQ(bad.text, "{oops");
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->message, "invalid character 'o' looking for beginning of object key string");

  Formatted good = FormatJSON(R"( {"a":[]} )");
  EXPECT_EQ(good.text, "{\n  \"a\": []\n}");
  EXPECT_FALSE(good.error.has_value());
}

TEST(PrintJSON, PrintsAndReturnsBelowStatus400) {
  EXPECT_EQ(CaptureStdout([] { PrintJSONBody(200, R"({"b":1,"a":2})"); }),
            "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
  EXPECT_EQ(CaptureStdout([] { PrintJSONBody(204, "ignored"); }), "Done.\n");
}

// The child writes its standard output to a file that the parent reads
// once the child has exited.
void ExpectPrintThenExit1(int status, const std::string& body, const std::string& want) {
  const std::string path =
      "/tmp/zori_print_test_exit_" + std::to_string(getpid()) + "_" + std::to_string(status);
  FlushOut();
  EXPECT_EXIT(
      {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        PrintJSONBody(status, body);
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(path), want);
  unlink(path.c_str());
}

TEST(PrintJSON, ExitsWithStatus1From400On) {
  ExpectPrintThenExit1(404, R"({"error":"not found"})", "{\n  \"error\": \"not found\"\n}\n");
  ExpectPrintThenExit1(500, "<html>down</html>", "<html>down</html>\n");
  ExpectPrintThenExit1(400, "", "\n");
}

TEST(PrintJSON, QuietJSONPrintsIndentedValue) {
  Object o;
  o["z"] = Value("<&>");
  o["a"] = Value(Array{Value(1.0), Value(int64_t{2})});
  EXPECT_EQ(CaptureStdout([&] { quietJSON(Value(o)); }),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"z\": \"\\u003c\\u0026\\u003e\"\n}\n");
  EXPECT_EQ(CaptureStdout([] { quietJSON(Value("x")); }), "\"x\"\n");
  EXPECT_EQ(CaptureStdout([] { quietJSON(Value()); }), "null\n");
  // A value JSON cannot hold falls back to the text rendering.
  EXPECT_EQ(CaptureStdout([] { quietJSON(Value(Array{Value(std::nan(""))})); }), "[NaN]\n");
}

TEST(JsonParseArray, ReturnsRowsOrNothing) {
  struct Case {
    const char* name;
    const char* body;
    size_t rows;
    bool error;
  };
  const std::vector<Case> cases = {
      {"objects", R"([{"a":1},{"b":2}])", 2, false},
      {"empty array", "[]", 0, false},
      {"null body", "null", 0, false},
      {"null element becomes an empty object", R"([{"a":1},null])", 2, false},
      {"string element", R"([{"a":1},"x"])", 0, true},
      {"number element", "[1]", 0, true},
      {"object body", R"({"a":1})", 0, true},
      {"not JSON", "<html>", 0, true},
      {"empty body", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> error;
    const Array rows = ParseJSONArray(c.body, &error);
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(error.has_value(), c.error);
    for (const Value& row : rows) EXPECT_TRUE(row.is_object());
    // Ignoring the error is allowed.
    EXPECT_EQ(ParseJSONArray(c.body).size(), c.rows);
  }
  std::optional<Error> error;
  ParseJSONArray(R"([{"a":1},"x"])", &error);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "cannot unmarshal string into an object");
}

TEST(JsonParseObject, ReturnsObjectOrAbsentValue) {
  struct Case {
    const char* name;
    const char* body;
    bool object;
    bool error;
  };
  const std::vector<Case> cases = {
      {"object", R"({"value":"v"})", true, false}, {"null body", "null", false, false},
      {"array body", "[]", false, true},           {"string body", R"("x")", false, true},
      {"not JSON", "oops", false, true},           {"empty body", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> error;
    const Value v = ParseJSONObject(c.body, &error);
    EXPECT_EQ(v.is_object(), c.object);
    EXPECT_EQ(v.is_null(), !c.object);
    EXPECT_EQ(error.has_value(), c.error);
    EXPECT_EQ(Render(v["value"]), c.object ? "v" : "<nil>");
  }
}

TEST(PrintJSON, ReindentsABigArrayOfObjects) {
  std::string body = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) body += ",";
    body += R"({"name":"n)" + std::to_string(i) + R"(","id":)" + std::to_string(i) + "}";
  }
  body += "]";
  const std::string text = FormatJSONBody(200, body);
  EXPECT_EQ(text.substr(0, 41), "[\n  {\n    \"id\": 0,\n    \"name\": \"n0\"\n  },\n");
  EXPECT_EQ(text.substr(text.size() - 46),
            "  {\n    \"id\": 1999,\n    \"name\": \"n1999\"\n  }\n]\n");
  Expected<Value> reparsed = ParseJSON(text);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(reparsed->as_array().size(), 2000u);
  // Printing streams the same text in pieces.
  EXPECT_EQ(CaptureStdout([&] { PrintJSONBody(200, body); }), text);
}

}  // namespace
}  // namespace zori::output
