#pragma once

// What a project's own SQL may do. A member runs any statement on their
// project's database, but the statement runs inside this server: it must
// not reach another file, load code, hand out library addresses, rewrite
// the schema behind SQLite's back, or take the process's memory.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>

namespace zori::local {

// The largest string or blob one value may become (zeroblob, group_concat,
// a bound parameter...); SQLite's own default is a gigabyte.
inline constexpr int kSqlMaxValueBytes = 16 << 20;
// All SQLite memory of the process together; past it an allocation fails
// and the statement reports "out of memory" instead of the server dying.
inline constexpr int64_t kSqlHeapLimitBytes = int64_t{1} << 30;

// The authorizer's answer for one action (SQLITE_OK or SQLITE_DENY), from
// the action code and its first two arguments as SQLite passes them.
int SandboxDecision(int action, const char* arg1, const char* arg2);

// Switches off what the connection never needs and installs the
// authorizer and the limits above.
void Sandbox(sqlite3* db);

// Interrupts the connection's statements once `deadline` has passed, or
// once the server is stopping. `deadline` must outlive the statements.
void LimitRunTime(sqlite3* db, const std::chrono::steady_clock::time_point* deadline);
// From now on every statement under LimitRunTime ends at its next check:
// a stopping server does not wait out a long statement.
void InterruptAllStatements();

}  // namespace zori::local
