#include "local/api/sql_sandbox.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include "base/strings.h"

namespace zori::local {
namespace {

std::atomic<bool> stopping{false};

int PastDeadline(void* deadline) {
  return stopping.load(std::memory_order_relaxed) ||
         std::chrono::steady_clock::now() >
             *static_cast<const std::chrono::steady_clock::time_point*>(deadline);
}

// Functions a statement may not call. load_extension runs code from any
// file; fts3_tokenizer hands out (one argument) or takes (two) a raw
// pointer to C functions, and a forged one crashes the process.
constexpr std::array<std::string_view, 2> kRefusedFunctions = {"load_extension", "fts3_tokenizer"};

// Pragmas that only look at the project's own database. Everything not
// listed here (writable_schema, cache and heap sizes, temp directories,
// journal and locking modes...) is refused.
// The argument of these names what to look at ("table_info(notes)").
constexpr std::array<std::string_view, 10> kInspectPragmas = {
    "table_info",  "table_xinfo",      "table_list",        "index_list",      "index_info",
    "index_xinfo", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
};
// The argument of these would set the value, so only reading is allowed.
constexpr std::array<std::string_view, 12> kReadPragmas = {
    "collation_list",  "function_list",  "module_list",  "pragma_list",
    "compile_options", "encoding",       "page_size",    "page_count",
    "freelist_count",  "max_page_count", "data_version", "schema_version",
};
// These may also be set: each is the database's own number or a setting of
// this connection alone.
constexpr std::array<std::string_view, 6> kSettablePragmas = {
    "user_version",       "application_id",     "foreign_keys",
    "defer_foreign_keys", "recursive_triggers", "case_sensitive_like",
};

bool IsOneOf(const char* name, const auto& names) {
  if (!name) return false;
  std::string_view given(name);
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
    return n.size() == given.size() &&
           std::equal(n.begin(), n.end(), given.begin(),
                      [](char a, char b) { return a == LowerAscii(b); });
  });
}

int Authorize(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  return SandboxDecision(action, arg1, arg2);
}

}  // namespace

int SandboxDecision(int action, const char* arg1, const char* arg2) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      return IsOneOf(arg2, kRefusedFunctions) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_PRAGMA:
      if (IsOneOf(arg1, kInspectPragmas) || IsOneOf(arg1, kSettablePragmas)) return SQLITE_OK;
      return IsOneOf(arg1, kReadPragmas) && !arg2 ? SQLITE_OK : SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

void Sandbox(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  // Defensive mode refuses what corrupts a file on purpose (writable_schema,
  // writes to shadow tables, raw page access).
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_set_authorizer(db, Authorize, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kSqlMaxValueBytes);
  // A process-wide setting; setting it again on each open costs nothing.
  sqlite3_hard_heap_limit64(kSqlHeapLimitBytes);
}

void LimitRunTime(sqlite3* db, const std::chrono::steady_clock::time_point* deadline) {
  // Every 10000 virtual machine steps: well under a millisecond.
  sqlite3_progress_handler(db, 10000, PastDeadline,
                           const_cast<std::chrono::steady_clock::time_point*>(deadline));
}

void InterruptAllStatements() { stopping.store(true, std::memory_order_relaxed); }

}  // namespace zori::local
