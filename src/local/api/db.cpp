/*
 * Gives each project a SQLite database of its own and lets the project's members inspect it, query
 * it and run scripts on it over HTTP. Each handler checks the caller's role first and then works
 * on a connection opened for that one request, restricted and given a deadline before any of the
 * caller's SQL is compiled. Queries take a single read-only statement and return a bounded number
 * of rows; scripts may hold several statements and are written to the platform's audit log.
 * Requests share no connection, only the file on disk.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/os.h"
#include "local/api/fields.h"
#include "local/api/groups.h"
#include "local/api/sql_sandbox.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

constexpr size_t kMaxRows = 10000;
// Rows are kept for the answer; past this many bytes of values the answer
// stops and says it was truncated, as it does past kMaxRows.
constexpr size_t kMaxResultBytes = 32 << 20;
// A statement that runs longer is interrupted: the server has one thread.
constexpr auto kStatementTimeout = std::chrono::seconds(10);

// Callers pass the id that RequireRole returned, not the raw path parameter, so a path is built
// only for a project the caller has been admitted to.
std::string DatabasePath(Platform& platform, const std::string& project_id) {
  return platform.ProjectDir(project_id) + "/database.sqlite";
}

struct ProjectDb {
  // Declared first so that it outlives the connection whose handler reads it.
  std::unique_ptr<std::chrono::steady_clock::time_point> deadline;
  Database db;
};

Result<ProjectDb> OpenProjectDb(Platform& platform, const std::string& project_id, OpenMode mode) {
  std::string path = DatabasePath(platform, project_id);
  if (auto made = MkdirAll(platform.ProjectDir(project_id), 0700); !made) {
    return Refuse(500, made.error());
  }
  // SQLite cannot create a file through a read-only connection, so a missing one is created by a
  // short read-write open first.
  if (mode == OpenMode::kReadOnly && !std::filesystem::exists(path)) {
    // A query on a database nobody wrote to yet sees an empty one.
    ZORI_TRY(Database::Open(path, OpenMode::kReadWrite));
  }
  ZORI_TRY_ASSIGN(auto db, Database::Open(path, mode));
  sqlite3* raw = db.raw();
  Sandbox(raw);
  // Kept on the heap so that the pointer given to LimitRunTime stays valid when the ProjectDb is
  // moved out to the caller. The deadline is set once per connection, so all statements of one
  // script share the 10 seconds.
  auto deadline = std::make_unique<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now() + kStatementTimeout);
  LimitRunTime(raw, deadline.get());
  return ProjectDb{std::move(deadline), std::move(db)};
}

struct Statement {
  std::string sql;
  output::Array params;
};

// Missing or null params count as an empty list; any other value that is not an array is refused.
Result<Statement> ReadStatement(const Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto sql, RequiredText(body, "sql"));
  const Value& params = body["params"];
  if (!params.is_null() && !params.is_array()) return Refuse(400, "params must be an array");
  return Statement{sql, params.is_array() ? params.as_array() : output::Array()};
}

// The counts must agree because SQLite treats an unbound parameter as NULL without complaint, and
// a short list would run with the wrong values. SQLite's count is the highest parameter index, so
// a statement using only ?3 wants three values. Indexes start at 1, hence the i + 1.
Result<void> BindParams(Database& db, sqlite3_stmt* stmt, const output::Array& params) {
  int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<size_t>(wanted) != params.size()) {
    return Refuse(400, "the statement has " + std::to_string(wanted) + " parameters, params has " +
                           std::to_string(params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    if (BindValue(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK) {
      return Refuse(400, db.LastError());
    }
  }
  return {};
}

// Tells whether anything follows a statement. Extra semicolons are allowed, but a comment counts
// as text. The cast is needed because isspace is undefined for negative char values.
bool OnlySpace(const char* text) {
  for (; *text; ++text) {
    if (!std::isspace(static_cast<unsigned char>(*text)) && *text != ';') return false;
  }
  return true;
}

// Reads the connection's most recent error, so call it straight after the failing call, before
// other work on the connection replaces it. It serves failed Prepare calls as well as failed
// steps, since SQLite reports syntax errors and denied actions while compiling.
std::string StepError(Database& db) {
  std::string message = db.LastError();
  // A refused function is reported as a plain error with this text.
  if (sqlite3_errcode(db.raw()) == SQLITE_AUTH || message.starts_with("not authorized")) {
    message =
        "not allowed: statements work on the project's own database only (no ATTACH, "
        "extension loading, tokenizer registration or pragmas that change the file "
        "or the server)";
  } else if (sqlite3_errcode(db.raw()) == SQLITE_TOOBIG) {
    message = "string or blob too big: values are limited to " +
              std::to_string(kSqlMaxValueBytes >> 20) + " MiB";
  } else if (sqlite3_errcode(db.raw()) == SQLITE_INTERRUPT) {
    message = "statement interrupted after " + std::to_string(kStatementTimeout.count()) + " s";
  }
  return message;
}

Result<Reply> Query(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto statement, ReadStatement(call));
  // Read-only twice over: the file is opened read-only, and the statement
  // itself must say it changes nothing.
  ZORI_TRY_ASSIGN(auto project_db, OpenProjectDb(platform, access.id, OpenMode::kReadOnly));
  Database& db = project_db.db;
  const char* tail = nullptr;
  auto stmt = db.Prepare(statement.sql, &tail);
  if (!stmt) return Refuse(400, StepError(db));
  // Prepare succeeds with an empty statement when the text holds only white space or comments.
  if (!*stmt) return Refuse(400, "no statement to run");
  if (tail && !OnlySpace(tail))
    return Refuse(400, "query runs one statement; use execute for scripts");
  if (!sqlite3_stmt_readonly(stmt->get())) {
    return Refuse(400, "query is read-only; use execute for statements that change data");
  }
  ZORI_TRY(BindParams(db, stmt->get(), statement.params));
  int count = sqlite3_column_count(stmt->get());
  output::Array columns;
  for (int c = 0; c < count; ++c) columns.emplace_back(sqlite3_column_name(stmt->get(), c));
  output::Array rows;
  bool truncated = false;
  size_t bytes = 0;
  for (;;) {
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Refuse(400, StepError(db));
    // Tested only once a further row has arrived, so a result of exactly 10000 rows is complete
    // and the 10001st row is what marks it truncated.
    if (rows.size() == kMaxRows) {
      truncated = true;
      break;
    }
    output::Array row;
    for (int c = 0; c < count; ++c) {
      row.push_back(ColumnValue(stmt->get(), c));
      // Only text counts toward the limit; numbers and nulls add nothing. The row that crosses it
      // is left out whole, so a first row that is too large gives no rows with truncated set.
      if (row.back().is_string()) bytes += row.back().as_string().size();
    }
    if (bytes > kMaxResultBytes) {
      truncated = true;
      break;
    }
    rows.emplace_back(std::move(row));
  }
  // Taken before the reply is built, because the rows are moved into it ahead of the count.
  int64_t row_count = static_cast<int64_t>(rows.size());
  return Reply::Json(Value(Object{{"columns", Value(std::move(columns))},
                                  {"rows", Value(std::move(rows))},
                                  {"row_count", Value(row_count)},
                                  {"truncated", Value(truncated)}}));
}

// The statements are not wrapped in a transaction: unless the script opens one itself, those that
// finished before a failing one keep their effect.
Result<Reply> Execute(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto statement, ReadStatement(call));
  ZORI_TRY_ASSIGN(auto project_db, OpenProjectDb(platform, access.id, OpenMode::kReadWrite));
  Database& db = project_db.db;

  // Every statement of the text runs in turn; parameters go to a single
  // statement only, since there is no saying which one they belong to.
  int64_t before = sqlite3_total_changes64(db.raw());
  int statements = 0;
  std::string_view rest = statement.sql;
  while (!rest.empty()) {
    const char* tail = nullptr;
    auto stmt = db.Prepare(rest, &tail);
    if (!stmt) return Refuse(400, StepError(db));
    // The tail points into the same text, so its distance from the start of `rest` is what this
    // statement used up.
    rest.remove_prefix(static_cast<size_t>(tail - rest.data()));
    if (!*stmt) continue;  // white space or a comment
    ++statements;
    // Looks at the text after the first statement before running it, so a script sent with params
    // is refused with nothing executed.
    if (!statement.params.empty() && (statements > 1 || !OnlySpace(tail))) {
      return Refuse(400, "params can only be used with a single statement");
    }
    // Runs for empty params too, which refuses a statement that has placeholders but was given no
    // values.
    ZORI_TRY(BindParams(db, stmt->get(), statement.params));
    int rc;
    // Rows are thrown away, but stepping must go on to the end for the statement to complete, as
    // with INSERT ... RETURNING.
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Refuse(400, StepError(db));
  }
  if (statements == 0) return Refuse(400, "no statement to run");
  // Adds up the changes of the whole script, including those made by triggers: inserting three
  // rows and deleting one gives 4. The connection is new, so the last id is 0 when the script
  // inserted nothing.
  int64_t changed = sqlite3_total_changes64(db.raw()) - before;
  int64_t last_id = sqlite3_last_insert_rowid(db.raw());

  ZORI_TRY(platform.Audit(call, access.id, "execute_sql", "database", "database",
                          Clip(statement.sql, 500)));
  return Reply::Json(Value(Object{{"rows_affected", Value(changed)},
                                  {"last_insert_id", Value(last_id)},
                                  {"statements", Value(statements)}}));
}

Result<Reply> Info(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  std::string path = DatabasePath(platform, access.id);
  std::error_code ec;
  uint64_t size = std::filesystem::exists(path, ec) ? std::filesystem::file_size(path, ec) : 0;
  output::Array tables;
  // A missing or empty file is not opened, so asking for information does not create a database;
  // the answer is then zero bytes and no tables.
  if (size > 0) {
    ZORI_TRY_ASSIGN(auto project_db, OpenProjectDb(platform, access.id, OpenMode::kReadOnly));
    ZORI_TRY_ASSIGN(
        auto rows,
        project_db.db.Select("SELECT name, type FROM sqlite_schema WHERE type IN ('table', 'view') "
                             "AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    tables = std::move(rows);
  }
  int64_t table_count = static_cast<int64_t>(tables.size());
  return Reply::Json(Value(Object{{"engine", Value("sqlite")},
                                  {"version", Value(sqlite3_libversion())},
                                  {"size_bytes", Value(static_cast<int64_t>(size))},
                                  {"table_count", Value(table_count)},
                                  {"tables", Value(std::move(tables))}}));
}

}  // namespace

// The handlers refer to `platform` without owning it, so it must outlive the router.
void RegisterDb(Router& router, Platform& platform) {
  router.Add("GET", "/projects/{project}/db", [&](Call& c) { return Info(platform, c); });
  // Project SQL may run for seconds.
  router.Add(
      "POST", "/projects/{project}/db/query", [&](Call& c) { return Query(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);
  router.Add(
      "POST", "/projects/{project}/db/execute", [&](Call& c) { return Execute(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);
}

}  // namespace zori::local
