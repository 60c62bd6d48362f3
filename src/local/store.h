#pragma once

// SQLite, the way the local platform uses it: one RAII owner per handle,
// every value bound as a parameter (statement texts are constants of this
// program, never built from a request), rows read as JSON objects so that
// handlers can answer with them directly.

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "local/api_error.h"
#include "output/json.h"

namespace zori::local {

// One bound parameter.
struct SqlArg {
  SqlArg(std::nullptr_t) {}
  SqlArg(int v) : value(static_cast<int64_t>(v)) {}
  SqlArg(int64_t v) : value(v) {}
  SqlArg(bool v) : value(static_cast<int64_t>(v ? 1 : 0)) {}
  SqlArg(double v) : value(v) {}
  SqlArg(std::string_view v) : value(v) {}
  SqlArg(const std::string& v) : value(std::string_view(v)) {}
  SqlArg(const char* v) : value(std::string_view(v)) {}
  std::variant<std::nullptr_t, int64_t, double, std::string_view> value;
};
using SqlArgs = std::initializer_list<SqlArg>;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

enum class OpenMode { kReadWrite, kReadOnly };

// A column value as JSON: integers stay integers, text and blobs become
// strings, NULL is null.
output::Value ColumnValue(sqlite3_stmt* stmt, int column);

// Binds `value` to parameter `index` (1-based); JSON arrays and objects are
// bound as their compact text.
int BindValue(sqlite3_stmt* stmt, int index, const output::Value& value);

// One handle may be shared by the network thread and the worker threads:
// each statement runs under the handle's lock, and a Transaction holds the
// lock from BEGIN to its end, so another thread's statements never land
// inside it. Statements from Prepare are the caller's to keep to one thread.
class Database {
 public:
  // Opens (and for kReadWrite creates) the file; a busy database is waited
  // on for a few seconds rather than failing at once.
  static Result<Database> Open(const std::string& path, OpenMode mode);

  // Runs constant statements (schema, pragmas); never request input.
  Result<void> ExecScript(const char* sql);

  // The statement's rows as objects keyed by column name.
  Result<output::Array> Select(std::string_view sql, SqlArgs args = {});
  // The first row, if any.
  Result<std::optional<output::Object>> SelectOne(std::string_view sql, SqlArgs args = {});
  // The first column of the first row as an integer (0 without rows).
  Result<int64_t> SelectInt(std::string_view sql, SqlArgs args = {});
  // Runs a statement to its end; the number of rows it changed.
  Result<int64_t> Exec(std::string_view sql, SqlArgs args = {});

  Result<StmtHandle> Prepare(std::string_view sql, const char** tail = nullptr);
  std::string LastError() const;
  sqlite3* raw() const { return db_.get(); }
  std::recursive_mutex& mutex() const { return *mutex_; }

 private:
  explicit Database(sqlite3* db) : db_(db), mutex_(std::make_unique<std::recursive_mutex>()) {}
  Result<StmtHandle> PrepareBound(std::string_view sql, SqlArgs args);

  std::unique_ptr<sqlite3, SqliteCloser> db_;
  std::unique_ptr<std::recursive_mutex> mutex_;
};

// BEGIN IMMEDIATE on construction; rolls back unless Commit succeeded.
class Transaction {
 public:
  static Result<Transaction> Begin(Database& db);
  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), lock_(std::move(other.lock_)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  Result<void> Commit();

 private:
  Transaction(Database* db, std::unique_lock<std::recursive_mutex> lock)
      : db_(db), lock_(std::move(lock)) {}
  Database* db_;
  std::unique_lock<std::recursive_mutex> lock_;
};

// Turns the 0/1 integers of `keys` in `row` into booleans, as answers show them.
void Booleans(output::Value& row, std::initializer_list<std::string_view> keys);

}  // namespace zori::local
