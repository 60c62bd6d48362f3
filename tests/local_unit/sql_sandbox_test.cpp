// The rules a project's SQL runs under, decided without a server: the
// authorizer's answers, and hostile statements on a sandboxed connection
// in this process (a statement that escaped would crash the test).

#include "local/api/sql_sandbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace zori::local {
namespace {

// Calls the decision function directly with the arguments SQLite would hand an authorizer, so no
// connection is opened and no statement runs.
TEST(SqlSandbox, AuthorizerRefusesWhatAProjectDatabaseNeverNeeds) {
  struct Case {
    const char* name;
    int action;
    const char* arg1;
    const char* arg2;
    int want;
  };
  const Case cases[] = {
      {"attach", SQLITE_ATTACH, "/etc/passwd", nullptr, SQLITE_DENY},
      {"detach", SQLITE_DETACH, "other", nullptr, SQLITE_DENY},
      {"load_extension", SQLITE_FUNCTION, nullptr, "load_extension", SQLITE_DENY},
      {"fts3_tokenizer any case", SQLITE_FUNCTION, nullptr, "FTS3_Tokenizer", SQLITE_DENY},
      {"ordinary function", SQLITE_FUNCTION, nullptr, "upper", SQLITE_OK},
      {"writable_schema", SQLITE_PRAGMA, "writable_schema", "1", SQLITE_DENY},
      {"writable_schema read", SQLITE_PRAGMA, "writable_schema", nullptr, SQLITE_DENY},
      {"cache_size", SQLITE_PRAGMA, "cache_size", "-1000000", SQLITE_DENY},
      {"database_list shows paths", SQLITE_PRAGMA, "database_list", nullptr, SQLITE_DENY},
      {"schema_version set", SQLITE_PRAGMA, "schema_version", "7", SQLITE_DENY},
      {"schema_version read", SQLITE_PRAGMA, "schema_version", nullptr, SQLITE_OK},
      {"table_info of a table", SQLITE_PRAGMA, "table_info", "notes", SQLITE_OK},
      {"TABLE_INFO in capitals", SQLITE_PRAGMA, "TABLE_INFO", "notes", SQLITE_OK},
      {"user_version set", SQLITE_PRAGMA, "user_version", "3", SQLITE_OK},
      {"foreign_keys on", SQLITE_PRAGMA, "foreign_keys", "on", SQLITE_OK},
      {"pragma without a name", SQLITE_PRAGMA, nullptr, nullptr, SQLITE_DENY},
      {"read", SQLITE_READ, "notes", "body", SQLITE_OK},
      {"virtual table", SQLITE_CREATE_VTABLE, "boom", "fts3", SQLITE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SandboxDecision(c.action, c.arg1, c.arg2), c.want);
  }
}

struct Closer {
  // Unlike sqlite3_close, sqlite3_close_v2 accepts a connection that still has unfinalized
  // statements and frees it once they are gone.
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// Each test gets a fresh in-memory database with the sandbox already applied, so nothing a
// statement leaves behind reaches another test.
class SandboxedDb : public ::testing::Test {
 protected:
  SandboxedDb() {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    // sqlite3_open usually gives a handle even when it fails, and that handle must be closed too,
    // so it is owned before anything else is done with it.
    db_.reset(raw);
    Sandbox(raw);
  }
  // The result code of running `sql` to its end.
  int Run(const std::string& sql) {
    // sqlite3_exec stops at the first statement that fails. In a script of several, the result
    // code and sqlite3_errmsg both belong to that one, and the rest never run.
    return sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::unique_ptr<sqlite3, Closer> db_;
};

// Each script must fail with an ordinary SQLite error for the expected reason. In the tokenizer
// script the first statement is already refused, so the table that would use the pointer is never
// created.
TEST_F(SandboxedDb, HostileStatementsFailAsErrors) {
  struct Case {
    const char* sql;
    const char* says;
  };
  const Case cases[] = {
      // A forged tokenizer pointer, then a table that would call through it.
      {"SELECT fts3_tokenizer('evil', x'4141414141414141');"
       "CREATE VIRTUAL TABLE boom USING fts3(content, tokenize=evil);"
       "INSERT INTO boom VALUES ('x');",
       "not authorized"},
      // The one-argument form answers with a library address.
      {"SELECT hex(fts3_tokenizer('simple'))", "not authorized"},
      {"SELECT load_extension('libm.so.6')", "not authorized"},
      {"ATTACH ':memory:' AS other", "not authorized"},
      {"PRAGMA writable_schema = ON", "not authorized"},
      {"SELECT zeroblob(50000000)", "too big"},
      {"SELECT length(randomblob(20000000))", "too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_NE(Run(c.sql), SQLITE_OK);
    // The message describes the latest call on the connection, so it has to be read before
    // anything else runs there.
    EXPECT_NE(std::string(sqlite3_errmsg(db_.get())).find(c.says), std::string::npos)
        << sqlite3_errmsg(db_.get());
  }
}

// The counterpart to the refusals: fts3 tables stay usable although fts3_tokenizer is denied, and
// a value of 1000000 bytes passes where 20000000 is too big. A tighter sandbox must keep these
// working.
TEST_F(SandboxedDb, OrdinaryWorkStillRuns) {
  EXPECT_EQ(Run("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);"
                "CREATE VIRTUAL TABLE search USING fts3(content);"
                "INSERT INTO search VALUES ('hello world');"
                "PRAGMA user_version = 4; PRAGMA foreign_keys = ON;"),
            SQLITE_OK)
      << sqlite3_errmsg(db_.get());
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_.get(),
                               "SELECT (SELECT count(*) FROM pragma_table_info('notes')), "
                               "(SELECT count(*) FROM search WHERE content MATCH 'hello'), "
                               "length(zeroblob(1000000))",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db_.get());
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 1);
  EXPECT_EQ(sqlite3_column_int(stmt, 2), 1000000);
  sqlite3_finalize(stmt);
  EXPECT_EQ(Run("PRAGMA table_info(notes)"), SQLITE_OK) << sqlite3_errmsg(db_.get());
}

}  // namespace
}  // namespace zori::local
