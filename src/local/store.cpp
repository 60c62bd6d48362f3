/*
 * Wraps one SQLite connection: it prepares and binds statements, steps through them, turns rows
 * into output values and maps failures to API errors. Select, SelectInt, Exec and ExecScript each
 * hold the database's mutex for their whole run, because results and error texts are read from the
 * shared connection. A Transaction holds that mutex from Begin until it commits or is destroyed,
 * which keeps other threads' statements out of it. The thread inside a transaction locks again
 * with every statement, so the mutex must be recursive.
 */
#include "local/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/os.h"
#include "base/unique_fd.h"

namespace zori::local {
namespace {

// How long SQLite keeps retrying when another connection holds the file's lock, before a statement
// fails as busy.
constexpr int kBusyTimeoutMs = 5000;

// The message belongs to the latest call on the connection, so this must run before any other call
// on it. `db` is null when SQLite could not even allocate the connection.
ApiError StoreError(sqlite3* db, std::string_view what) {
  return ApiError{500, std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory")};
}

int Bind(sqlite3_stmt* stmt, int index, const SqlArg& arg) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(stmt, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(stmt, index, v);
        } else {
          // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument need not outlive this
          // call.
          return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        }
      },
      arg.value);
}

}  // namespace

// Text and blobs both become strings, with the length taken from SQLite, so embedded zero bytes
// survive. An empty blob has a null data pointer, hence the check before the string is built.
output::Value ColumnValue(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return output::Value(static_cast<int64_t>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
      return output::Value(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* data = sqlite3_column_blob(stmt, column);
      int size = sqlite3_column_bytes(stmt, column);
      return output::Value(
          std::string(data ? static_cast<const char*>(data) : "", static_cast<size_t>(size)));
    }
    default:
      return output::Value();
  }
}

int BindValue(sqlite3_stmt* stmt, int index, const output::Value& value) {
  switch (value.kind()) {
    case output::Value::Kind::kNull:
      return sqlite3_bind_null(stmt, index);
    case output::Value::Kind::kBool:
      return sqlite3_bind_int64(stmt, index, value.as_bool() ? 1 : 0);
    case output::Value::Kind::kInt:
      return sqlite3_bind_int64(stmt, index, value.as_int());
    case output::Value::Kind::kNumber: {
      double d = value.as_number();
      // Whole numbers bind as integers so that they compare equal to
      // INTEGER columns and print without a fraction.
      if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9e18 && d < 9e18) {
        return sqlite3_bind_int64(stmt, index, static_cast<int64_t>(d));
      }
      return sqlite3_bind_double(stmt, index, d);
    }
    case output::Value::Kind::kString:
      return sqlite3_bind_text64(stmt, index, value.as_string().data(), value.as_string().size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    // The remaining kinds, such as arrays and objects, are stored as their compact text. The copy
    // made by SQLITE_TRANSIENT is essential here, as `text` ends with this block.
    default: {
      std::string text = output::WriteCompact(value);
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
  }
}

Result<Database> Database::Open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::kReadWrite) {
    // SQLite would create the file readable by everyone (its journal and
    // WAL files take the database's mode), so a new one is made here first,
    // for its owner only.
    UniqueFd created(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // EEXIST is the ordinary case of a database that is already there; its mode is left as it is.
    if (!created.valid() && errno != EEXIST) {
      return Refuse(500, OsError("create", path, errno));
    }
  }
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, which leaves the mutex of this class
  // as its only guard.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE |
              (mode == OpenMode::kReadOnly ? SQLITE_OPEN_READONLY
                                           : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands out a connection even when opening fails, and it must be closed. Wrapping
  // it before the check covers that path and keeps it open while the error text is read.
  Database db(raw);
  if (rc != SQLITE_OK) return zori::unexpected(StoreError(raw, "open " + path));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

// Runs all statements in the text, without arguments. When one fails, those before it stay in
// effect unless a transaction is open.
Result<void> Database::ExecScript(const char* sql) {
  std::lock_guard lock(*mutex_);
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_.get());
    sqlite3_free(message);
    return Refuse(500, "database: " + text);
  }
  return {};
}

std::string Database::LastError() const { return sqlite3_errmsg(db_.get()); }

// Takes no lock, so the caller must hold the mutex. Only the first statement is compiled; `tail`,
// if given, is set to where the rest begins.
Result<StmtHandle> Database::Prepare(std::string_view sql, const char** tail) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, tail);
  StmtHandle stmt(raw);
  if (rc != SQLITE_OK) return zori::unexpected(ApiError{400, LastError()});
  return stmt;
}

Result<StmtHandle> Database::PrepareBound(std::string_view sql, SqlArgs args) {
  auto stmt = Prepare(sql);
  // Our own statements failing to prepare is our fault, not the caller's.
  if (!stmt) return zori::unexpected(StoreError(db_.get(), "prepare"));
  int index = 1;
  // SQLite numbers parameters from 1. A parameter without an argument stays NULL.
  for (const SqlArg& arg : args) {
    if (Bind(stmt->get(), index++, arg) != SQLITE_OK) {
      return zori::unexpected(StoreError(db_.get(), "bind"));
    }
  }
  return stmt;
}

Result<output::Array> Database::Select(std::string_view sql, SqlArgs args) {
  std::lock_guard lock(*mutex_);
  ZORI_TRY_ASSIGN(auto stmt, PrepareBound(sql, args));
  output::Array rows;
  int columns = sqlite3_column_count(stmt.get());
  for (;;) {
    int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return zori::unexpected(StoreError(db_.get(), "query"));
    output::Object row;
    for (int c = 0; c < columns; ++c) {
      // Rows are keyed by column name, so of two columns with the same name only the last
      // survives; joins need aliases.
      row[sqlite3_column_name(stmt.get(), c)] = ColumnValue(stmt.get(), c);
    }
    rows.emplace_back(std::move(row));
  }
  return rows;
}

// Reads the whole result and keeps its first row, so a query that can match many should limit
// itself.
Result<std::optional<output::Object>> Database::SelectOne(std::string_view sql, SqlArgs args) {
  ZORI_TRY_ASSIGN(auto rows, Select(sql, args));
  if (rows.empty()) return std::optional<output::Object>();
  return std::optional<output::Object>(std::move(rows.front().as_object()));
}

// No row gives 0, and so does a NULL in the first column; a caller that must tell these apart
// needs SelectOne.
Result<int64_t> Database::SelectInt(std::string_view sql, SqlArgs args) {
  std::lock_guard lock(*mutex_);
  ZORI_TRY_ASSIGN(auto stmt, PrepareBound(sql, args));
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return int64_t{0};
  if (rc != SQLITE_ROW) return zori::unexpected(StoreError(db_.get(), "query"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

Result<int64_t> Database::Exec(std::string_view sql, SqlArgs args) {
  std::lock_guard lock(*mutex_);
  ZORI_TRY_ASSIGN(auto stmt, PrepareBound(sql, args));
  int rc;
  // Rows, as from a RETURNING clause, are discarded, but the statement must be stepped to its end
  // to take full effect.
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    // The extended code is needed because the basic constraint code also covers NOT NULL and
    // foreign key failures, which stay a 500.
    int code = sqlite3_extended_errcode(db_.get());
    // A broken uniqueness rule is the caller's conflict, not our failure.
    if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return Refuse(409, "already exists");
    }
    return zori::unexpected(StoreError(db_.get(), "update"));
  }
  // Meaningful after INSERT, UPDATE or DELETE only; other statements leave the count of an earlier
  // one standing.
  return static_cast<int64_t>(sqlite3_changes64(db_.get()));
}

Result<Transaction> Transaction::Begin(Database& db) {
  std::unique_lock lock(db.mutex());
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not halfway
  // through, when a read would have to turn into a write.
  ZORI_TRY(db.ExecScript("BEGIN IMMEDIATE"));
  return Transaction(&db, std::move(lock));
}

Transaction::~Transaction() {
  // Reached with db_ set when Commit was not called or failed. The members are destroyed after
  // this body, so the rollback still runs under the mutex.
  if (db_) (void)db_->ExecScript("ROLLBACK");
}

Result<void> Transaction::Commit() {
  auto done = db_->ExecScript("COMMIT");
  // Only a successful commit clears db_ and frees the mutex; after a failed one the destructor
  // still rolls back. Commit must not be called again once it succeeded.
  if (done) {
    db_ = nullptr;
    lock_ = {};
  }
  return done;
}

// SQLite has no boolean type, so flags come back as integers: 0 becomes false, anything else true.
// Missing keys and values of another kind, NULL included, are left alone.
void Booleans(output::Value& row, std::initializer_list<std::string_view> keys) {
  if (!row.is_object()) return;
  for (std::string_view key : keys) {
    auto it = row.as_object().find(key);
    if (it != row.as_object().end() && it->second.kind() == output::Value::Kind::kInt) {
      it->second = output::Value(it->second.as_int() != 0);
    }
  }
}

}  // namespace zori::local
