/*
 * Runs the db subcommands against a test server and checks how query answers become tables, how
 * execute and info print JSON, and what is sent. Query tests go through the fixture's helper,
 * which registers a reply and runs one fixed statement, so a test varies the answer and compares
 * the output. The other tests register their replies themselves before Run. A table is built from
 * three fields of the answer: row_count decides whether there is anything to show, columns gives
 * the headers, and rows fills the cells by position.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class DbTest : public E2eTest {
 protected:
  // Registers the answer before running the command, and a further call in the same test replaces
  // it. Call Login first, since the registered route contains proj1.
  RunResult Query(const std::string& answer) {
    platform_.On("POST", "/projects/proj1/db/query", Reply::Json(200, answer));
    return Run({"db", "query", "select 1"});
  }
};

TEST_F(DbTest, QueryPrintsTheResultTable) {
  client::Credentials creds = Login();
  RunResult r = Query(R"({"row_count":1,"columns":["id"],"rows":[[7]]})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ID\n--\n7 \n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"params":[],"sql":"select 1"})");
  EXPECT_TRUE(Signed(req, "/projects/proj1/db/query", creds.PublicKey));
}

TEST_F(DbTest, QueryCellsFollowTheColumnList) {
  Login();
  // Short rows leave cells empty, long rows lose their extra values, a row
  // that is not an array has no cells; values render as table cells do.
  RunResult r =
      Query(R"({"row_count":4,"columns":["id","name",3],)"
            R"("rows":[[1000000,"a",true,"extra"],[2],"bad",[null,{"b":1,"a":[1,"x"]},0.5]]})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID     NAME              3    \n"
            "-----  ----------------  -----\n"
            "1e+06  a                 true \n"
            "2      <nil>             <nil>\n"
            "<nil>  <nil>             <nil>\n"
            "<nil>  map[a:[1 x] b:1]  0.5  \n");
}

// Cells must be matched to columns by position. Keyed by name, the second id would overwrite the
// first and a1 would be lost. The short second row shows the same rule: its second id is <nil>,
// not a copy of a2.
TEST_F(DbTest, QueryKeepsEachDuplicateColumnsOwnValue) {
  Login();
  // A join selecting a.id and b.id: both columns are named id.
  RunResult r = Query(R"({"row_count":2,"columns":["id","id","name"],)"
                      R"("rows":[["a1","b1","x"],["a2"]]})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  ID     NAME \n"
            "--  -----  -----\n"
            "a1  b1     x    \n"
            "a2  <nil>  <nil>\n");
}

// row_count is checked before rows. When it is 0, missing, the string "3" or part of an unparsable
// answer, the output is (no rows), even where rows holds [[1]]. With a count of 3 but rows missing
// or empty, the table printer's (no results) appears instead.
TEST_F(DbTest, QueryWithoutRowsPrintsNoRows) {
  Login();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"row_count":0,"columns":["id"],"rows":[[1]]})", "(no rows)\n"},
      {R"({"columns":["id"],"rows":[[1]]})", "(no rows)\n"},
      {R"({"row_count":"3","columns":["id"],"rows":[[1]]})", "(no rows)\n"},
      {"not json", "(no rows)\n"},
      {R"({"row_count":3,"columns":["id"]})", "(no results)\n"},
      {R"({"row_count":3,"columns":["id"],"rows":[]})", "(no results)\n"},
  };
  for (const auto& [answer, out] : cases) {
    SCOPED_TRACE(answer);
    RunResult r = Query(answer);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }
}

// Both statements fail with status 400 and exit 1, but query keeps stdout empty for its table,
// while execute prints the server's JSON there.
TEST_F(DbTest, RejectedStatementQueryOnStderrExecuteOnStdout) {
  Login();
  platform_.On("POST", "/projects/proj1/db/query", Reply::Json(400, R"({"error":"read-only"})"));
  platform_.On("POST", "/projects/proj1/db/execute", Reply::Json(400, R"({"error":"syntax"})"));
  RunResult r = Run({"db", "query", "drop table t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 400: {\"error\":\"read-only\"}\n");

  r = Run({"db", "execute", "bad sql"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"syntax\"\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(DbTest, ExecuteAndInfoPrintTheAnswer) {
  Login();
  platform_.On("POST", "/projects/p2/db/execute", Reply::Json(200, R"({"rows_affected":3})"));
  platform_.On("GET", "/projects/p2/db", Reply::Json(200, R"({"tables":["t"],"size":1})"));
  RunResult r = Run({"db", "execute", "insert into t values ('<x>')", "--project", "p2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"rows_affected\": 3\n}\n");
  // The raw string needs the j delimiter because the SQL ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(platform_.Single().body,
            R"j({"params":[],"sql":"insert into t values ('\u003cx\u003e')"})j");

  // Forgets the execute request so that Single returns the one from info. The info output also
  // shows sorted keys: size comes before tables, the reverse of the reply.
  platform_.Clear();
  r = Run({"db", "info", "--project", "p2", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"size\": 1,\n  \"tables\": [\n    \"t\"\n  ]\n}\n");
  EXPECT_EQ(platform_.Single().body, "");
}

TEST_F(DbTest, WithoutProjectTheRequestHasAnEmptySegment) {
  // This test skips Login, so it supplies the server address itself. The default handler answers
  // whatever path arrives, and the path is checked afterwards.
  env_["ZORI_BASE_URL"] = platform_.base_url();
  platform_.Default([](const RecordedRequest&) { return Reply::Json(404, R"({"error":"nope"})"); });
  RunResult r = Run({"db", "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"nope\"\n}\n");
  EXPECT_EQ(platform_.Single().path, "/projects//db");
}

TEST_F(DbTest, UnquotedStatementIsTooManyArguments) {
  Login();
  // Without quotes the statement arrives as two arguments, select and 1, and is refused before a
  // request is made.
  RunResult r = Run({"db", "query", "select", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: accepts 1 arg(s), received 2\n", 0), 0u) << r.err;
  EXPECT_EQ(platform_.count(), 0u);
}

}  // namespace
}  // namespace zori::testing
