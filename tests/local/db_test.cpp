/*
 * Runs SQL through the db commands and checks what comes back: change counts, printed tables,
 * refusals and the separation of databases. Each test registers alice, creates a table with db
 * execute and then uses db query, so what one command stores must be visible to the next. Refusals
 * of db query are looked for in err, those of db execute in out.
 */
#include "local/local_platform.h"

namespace zori::testing {
namespace {

class LocalDbTest : public LocalTest {};

TEST_F(LocalDbTest, ExecuteChangesAndQueryReads) {
  Register("alice");
  RunResult created = Zori({"db", "execute",
                            "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, score REAL);"
                            "INSERT INTO notes (body, score) VALUES ('one', 1.5), ('two', NULL)"});
  ASSERT_EQ(created.status, 0) << created.out;
  // Only the two inserted rows count; CREATE TABLE adds none. They take ids 1 and 2 in an empty
  // table, so the last id is 2 as well.
  EXPECT_NE(created.out.find("\"rows_affected\": 2"), std::string::npos) << created.out;
  EXPECT_NE(created.out.find("\"last_insert_id\": 2"), std::string::npos) << created.out;

  RunResult query = Zori({"db", "query", "SELECT id, body, score FROM notes ORDER BY id"});
  EXPECT_EQ(query.status, 0) << query.err;
  EXPECT_EQ(query.out,
            "ID  BODY  SCORE\n"
            "--  ----  -----\n"
            "1   one   1.5  \n"
            "2   two   <nil>\n");
  EXPECT_EQ(Zori({"db", "query", "SELECT * FROM notes WHERE id > 5"}).out, "(no rows)\n");

  // The file is the project's own SQLite database.
  std::string project = CredsField("active_project_id");
  EXPECT_TRUE(FileExists(data_ / ("projects/" + project + "/database.sqlite")));
  RunResult info = Zori({"db", "info"});
  EXPECT_NE(info.out.find("\"name\": \"notes\""), std::string::npos) << info.out;
}

TEST_F(LocalDbTest, QueryRefusesWritesAndStatementsStayInTheirDatabase) {
  Register("alice");
  ASSERT_EQ(Zori({"db", "execute", "CREATE TABLE t (x)"}).status, 0);
  // The last two begin as reads, so judging a statement by its first word, or the text by its
  // first statement, would let them write.
  const std::vector<std::string> writes = {
      "INSERT INTO t VALUES (1)",
      "DELETE FROM t",
      "DROP TABLE t",
      "SELECT 1; INSERT INTO t VALUES (2)",
      "WITH a AS (SELECT 1) INSERT INTO t SELECT * FROM a",
  };
  for (const std::string& sql : writes) {
    SCOPED_TRACE(sql);
    RunResult r = Zori({"db", "query", sql});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("HTTP 400: {\"error\":", 0), 0u) << r.err;
  }
  // Still there and empty: neither the DROP nor any INSERT took effect.
  EXPECT_EQ(Zori({"db", "query", "SELECT count(*) AS n FROM t"}).out, "N\n-\n0\n");

  // No statement reaches another file.
  std::string outside = data_ / "outside.db";
  for (const std::string& sql :
       {"ATTACH '" + outside + "' AS o", "VACUUM INTO '" + outside + "'"}) {
    SCOPED_TRACE(sql);
    RunResult r = Zori({"db", "execute", sql});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not allowed"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(FileExists(outside));

  RunResult broken = Zori({"db", "execute", "CREAT TABLE t2 (x)"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("syntax error"), std::string::npos) << broken.out;
}

TEST_F(LocalDbTest, ProjectsHaveSeparateDatabases) {
  Register("alice");
  ASSERT_EQ(Zori({"db", "execute", "CREATE TABLE only_here (x)"}).status, 0);
  // With --use the new project becomes the active one, so the query below runs there without
  // naming it.
  ASSERT_EQ(Zori({"project", "create", "other", "--use"}).status, 0);
  RunResult r = Zori({"db", "query", "SELECT * FROM only_here"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no such table"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zori::testing
