/*
 * Serves a project's audit log as JSON, newest entry first, to callers with at least the member
 * role. One GET route leads to one handler, which checks access, bounds the page size, and lets a
 * single SQL statement apply the exact filters and the free-text search.
 */
#include <charconv>

#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 1000;

// For LIKE with ESCAPE '\': the user's % and _ match themselves.
std::string LikePattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    // The escape character is itself escaped, so 50%_a becomes %50\%\_a% and finds that literal
    // text anywhere in a column.
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern + "%";
}

Result<Reply> List(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  int64_t limit = kDefaultLimit;
  if (std::string text = call.Query("limit"); !text.empty()) {
    // Checking the end pointer as well refuses "10x", and a number too big for int64_t comes back
    // as an error. "-5" does parse and falls back to 50 below, while "5000" is cut to 1000.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return Refuse(400, "limit must be a whole number");
    }
    if (limit <= 0) limit = kDefaultLimit;
    limit = std::min(limit, kMaxLimit);
  }
  // An empty filter matches everything; each is bound, never spliced in.
  std::string search = call.Query("search");
  std::string operation = call.Query("operation");
  std::string actor = call.Query("actor");
  std::string resource_type = call.Query("resource_type");
  ZORI_TRY_ASSIGN(
      auto rows,
      platform.db().Select(
          "SELECT id, created_at, actor_id, actor_name, operation, resource_type, resource, detail "
          "FROM audit_log WHERE project_id = ?1 "
          "AND (?2 = '' OR operation = ?2) AND (?3 = '' OR actor_name = ?3) "
          "AND (?4 = '' OR resource_type = ?4) "
          "AND (?5 = '' OR actor_name LIKE ?6 ESCAPE '\\' OR operation LIKE ?6 ESCAPE '\\' OR "
          "resource_type LIKE ?6 ESCAPE '\\' OR resource LIKE ?6 ESCAPE '\\' OR "
          "detail LIKE ?6 ESCAPE '\\' OR created_at LIKE ?6 ESCAPE '\\') "
          "ORDER BY id DESC LIMIT ?7",
          {access.id, operation, actor, resource_type, search, LikePattern(search), limit}));
  // Counted before the rows are moved into the reply. It is the number of entries returned, at
  // most the limit, and not the number that match.
  int64_t count = static_cast<int64_t>(rows.size());
  return Reply::Json(Value(Object{{"entries", Value(std::move(rows))}, {"count", Value(count)}}));
}

}  // namespace

void RegisterAudit(Router& router, Platform& platform) {
  router.Add("GET", "/projects/{project}/audit", [&](Call& c) { return List(platform, c); });
}

}  // namespace zori::local
