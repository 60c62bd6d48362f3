#include <charconv>
#include <limits>

#include "local/api/fields.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

constexpr int64_t kDefaultListLimit = 1000;
constexpr int64_t kMaxListLimit = 10000;
constexpr size_t kMaxKey = 1024;
// About a year; more is a mistake or an overflow waiting to happen.
constexpr int64_t kMaxTtlSeconds = int64_t{400} * 24 * 3600;

const Schema kKvSchema{"kv",
                       {R"sql(
CREATE TABLE kv (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  expires_at_ms INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, key)
) WITHOUT ROWID;
CREATE INDEX kv_by_expiry ON kv(expires_at_ms) WHERE expires_at_ms IS NOT NULL;
)sql",
                        // Listings show each value's size without reading the
                        // value: the size is kept beside it, the value is the
                        // last column (nothing else sits behind its overflow
                        // pages), and rows live in a rowid table, since a
                        // WITHOUT ROWID table's search compares whole rows,
                        // values included.
                        R"sql(
CREATE TABLE kv_sized (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  expires_at_ms INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (project_id, key)
);
INSERT INTO kv_sized (project_id, key, expires_at_ms, created_at, updated_at, size_bytes, value)
  SELECT project_id, key, expires_at_ms, created_at, updated_at, length(CAST(value AS BLOB)),
         value FROM kv;
DROP TABLE kv;
ALTER TABLE kv_sized RENAME TO kv;
CREATE INDEX kv_by_expiry ON kv(expires_at_ms) WHERE expires_at_ms IS NOT NULL;
)sql"}};

// A value's JSON text may spell each byte as a six-byte escape; a body
// longer than that, plus room for the rest, cannot hold an allowed value.
constexpr uint64_t BodyLimitFor(uint64_t value_limit) { return value_limit * 6 + 64 * 1024; }

// Expired keys are gone for every reader: they are dropped before each use.
Result<void> DropExpired(Platform& platform, const std::string& project_id) {
  ZORI_TRY(platform.db().Exec(
      "DELETE FROM kv WHERE project_id = ? AND expires_at_ms IS NOT NULL AND expires_at_ms <= ?",
      {project_id, platform.NowMs()}));
  return {};
}

Value ExpiresAt(const Value& ms) {
  if (ms.kind() != Value::Kind::kInt) return Value();
  return Value(Platform::TimeText((ms.as_int() + 999) / 1000));
}

// The metadata row as the API shows it.
Value Entry(Value row) {
  Object& object = row.as_object();
  object["expires_at"] = ExpiresAt(object["expires_at_ms"]);
  object.erase("expires_at_ms");
  return row;
}

Result<std::string> CheckKey(const Call& call) {
  const std::string& key = call.Param("key");
  if (key.empty() || key.size() > kMaxKey) {
    return Refuse(400, "key must be 1 to " + std::to_string(kMaxKey) + " bytes");
  }
  return key;
}

Result<Reply> List(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY(DropExpired(platform, access.id));
  int64_t limit = kDefaultListLimit;
  if (std::string text = call.Query("limit"); !text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Refuse(400, "limit must be a whole number");
    }
    // Zero or less means "no particular limit": the default.
    if (limit <= 0) limit = kDefaultListLimit;
    limit = std::min(limit, kMaxListLimit);
  }
  std::string prefix = call.Query("prefix");
  // substr, not LIKE: a prefix holding % or _ means those characters.
  ZORI_TRY_ASSIGN(auto rows,
                  platform.db().Select(
                      "SELECT key, size_bytes, expires_at_ms, created_at, "
                      "updated_at FROM kv WHERE project_id = ? AND substr(key, 1, length(?)) = ? "
                      "ORDER BY key LIMIT ?",
                      {access.id, prefix, prefix, limit}));
  output::Array entries;
  for (Value& row : rows) entries.push_back(Entry(std::move(row)));
  int64_t count = static_cast<int64_t>(entries.size());
  return Reply::Json(
      Value(Object{{"entries", Value(std::move(entries))}, {"count", Value(count)}}));
}

Result<Reply> Get(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto key, CheckKey(call));
  ZORI_TRY(DropExpired(platform, access.id));
  ZORI_TRY_ASSIGN(
      auto row, platform.db().SelectOne("SELECT key, value, size_bytes, expires_at_ms, created_at, "
                                        "updated_at FROM kv WHERE project_id = ? AND key = ?",
                                        {access.id, key}));
  if (!row) return Refuse(404, "key not found: " + key);
  return Reply::Json(Entry(Value(std::move(*row))));
}

Result<Reply> Set(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto key, CheckKey(call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  if (!body["value"].is_string()) return Refuse(400, "value is required (text)");
  const std::string& value = body["value"].as_string();
  if (value.size() > platform.kv_value_limit()) {
    return Refuse(413,
                  "value is larger than " + std::to_string(platform.kv_value_limit()) + " bytes");
  }
  ZORI_TRY_ASSIGN(auto ttl, OptionalInt(body, "ttl_seconds"));
  if (ttl && (*ttl <= 0 || *ttl > kMaxTtlSeconds)) {
    return Refuse(400, "ttl_seconds must be between 1 and " + std::to_string(kMaxTtlSeconds));
  }
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // A set without a time-to-live makes the key permanent again.
    SqlArg expires = ttl ? SqlArg(platform.NowMs() + *ttl * 1000) : SqlArg(nullptr);
    std::string now = platform.NowText();
    ZORI_TRY(db.Exec(
        "INSERT INTO kv (project_id, key, value, size_bytes, expires_at_ms, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (project_id, key) DO UPDATE SET "
        "value = excluded.value, size_bytes = excluded.size_bytes, "
        "expires_at_ms = excluded.expires_at_ms, "
        "updated_at = excluded.updated_at, created_at = CASE WHEN kv.expires_at_ms IS NOT NULL "
        "AND kv.expires_at_ms <= ? THEN excluded.created_at ELSE kv.created_at END",
        {access.id, key, value, static_cast<int64_t>(value.size()), expires, now, now,
         platform.NowMs()}));
    ZORI_TRY(platform.Audit(call, access.id, "set_kv", "kv", key,
                            ttl ? "ttl=" + std::to_string(*ttl) + "s" : ""));
    ZORI_TRY_ASSIGN(auto row, db.SelectOne("SELECT key, size_bytes, expires_at_ms, created_at, "
                                           "updated_at FROM kv WHERE project_id = ? AND key = ?",
                                           {access.id, key}));
    if (!row) return Refuse(500, "key vanished while being set");
    return Reply::Json(Entry(Value(std::move(*row))));
  });
}

// Whole decimal numbers only, as stored by incr or typed by a user.
std::optional<int64_t> ParseInteger(const std::string& text) {
  int64_t n = 0;
  const char* begin = text.data();
  if (!text.empty() && text[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || begin == end) return std::nullopt;
  return n;
}

Result<Reply> Incr(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  // POST /kv/<key>/incr; the key itself may hold slashes.
  std::string path_key = call.Param("key");
  constexpr std::string_view kSuffix = "/incr";
  if (!path_key.ends_with(kSuffix) || path_key.size() == kSuffix.size()) {
    return Refuse(405, "method POST not allowed on " + call.path);
  }
  call.params["key"] = path_key.substr(0, path_key.size() - kSuffix.size());
  ZORI_TRY_ASSIGN(auto key, CheckKey(call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto by, OptionalInt(body, "by"));
  int64_t step = by.value_or(1);
  ZORI_TRY(DropExpired(platform, access.id));
  // Read, add and write in one immediate transaction: no other writer can
  // come between, so concurrent increments never lose a step.
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto row, db.SelectOne("SELECT value FROM kv WHERE project_id = ? AND key = ?",
                                           {access.id, key}));
    int64_t current = 0;
    if (row) {
      auto parsed = ParseInteger(Value(std::move(*row)).GetString("value"));
      if (!parsed) return Refuse(409, "value of " + key + " is not an integer");
      current = *parsed;
    }
    int64_t next = 0;
    if (__builtin_add_overflow(current, step, &next)) {
      return Refuse(409, "increment would overflow a 64-bit integer");
    }
    std::string now = platform.NowText();
    // The key keeps its time-to-live; a new key gets none.
    std::string text = std::to_string(next);
    ZORI_TRY(db.Exec(
        "INSERT INTO kv (project_id, key, value, size_bytes, expires_at_ms, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, NULL, ?, ?) ON CONFLICT (project_id, key) DO UPDATE SET "
        "value = excluded.value, size_bytes = excluded.size_bytes, "
        "updated_at = excluded.updated_at",
        {access.id, key, text, static_cast<int64_t>(text.size()), now, now}));
    ZORI_TRY(platform.Audit(call, access.id, "incr_kv", "kv", key, "by " + std::to_string(step)));
    return Reply::Json(Value(Object{{"key", Value(key)}, {"value", Value(next)}}));
  });
}

Result<Reply> Delete(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto key, CheckKey(call));
  ZORI_TRY(DropExpired(platform, access.id));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto deleted,
                    db.Exec("DELETE FROM kv WHERE project_id = ? AND key = ?", {access.id, key}));
    if (deleted == 0) return Refuse(404, "key not found: " + key);
    ZORI_TRY(platform.Audit(call, access.id, "delete_kv", "kv", key, ""));
    return Reply::NoContent();
  });
}

}  // namespace

void RegisterKv(Router& router, Platform& platform) {
  platform.AddSchema(kKvSchema);
  // A key's value may be large enough to take a while to parse, store or
  // send.
  router.Add(
      "GET", "/projects/{project}/kv", [&](Call& c) { return List(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);
  // Keys go into the path as typed, so a key may span several segments.
  router.Add(
      "GET", "/projects/{project}/kv/{key...}", [&](Call& c) { return Get(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);
  router.Add(
      "PUT", "/projects/{project}/kv/{key...}", [&](Call& c) { return Set(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);
  router.Add(
      "POST", "/projects/{project}/kv/{key...}", [&](Call& c) { return Incr(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);
  router.Add(
      "DELETE", "/projects/{project}/kv/{key...}", [&](Call& c) { return Delete(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);
  // A body that cannot hold an allowed value is refused before it is read.
  router.LimitBody("PUT", "/projects/{project}/kv/{key...}",
                   BodyLimitFor(platform.kv_value_limit()));
}

}  // namespace zori::local
