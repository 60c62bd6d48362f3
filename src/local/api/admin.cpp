#include <sodium.h>

#include <cstdio>
#include <ctime>

#include "client/keys.h"
#include "local/api/fields.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

Result<void> RequireAdmin(const Call& call) {
  if (!call.Me().is_admin) return Refuse(403, "this needs a platform administrator");
  return {};
}

// "2025-01-31", "2025-01-31T12:00", "2025-01-31T12:00:00Z", with optional
// fraction and a "+02:00"-style offset; seconds since the epoch.
std::optional<int64_t> ParseIsoTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(10);
  if (!rest.empty()) {
    if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return std::nullopt;
    std::string time(rest.substr(1));
    int n = 0;
    if (std::sscanf(time.c_str(), "%2d:%2d%n", &h, &mi, &n) != 2 || n != 5) return std::nullopt;
    rest = rest.substr(1 + 5);
    if (!rest.empty() && rest[0] == ':') {
      std::string sec(rest.substr(1));
      if (std::sscanf(sec.c_str(), "%2d%n", &s, &n) != 1 || n != 2) return std::nullopt;
      rest = rest.substr(3);
      if (!rest.empty() && rest[0] == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') rest.remove_prefix(1);
      }
    }
  }
  int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    rest = {};
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    int oh = 0, om = 0, n = 0;
    std::string zone(rest.substr(1));
    if (std::sscanf(zone.c_str(), "%2d:%2d%n", &oh, &om, &n) != 2 || n != 5 || zone.size() != 5) {
      return std::nullopt;
    }
    offset = (rest[0] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    rest = {};
  }
  if (!rest.empty() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

std::string NewReferralCode() {
  // No 0/O or 1/I/L: codes get read aloud and typed.
  static constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  client::InitCrypto();
  std::string code;
  for (int i = 0; i < 12; ++i) code.push_back(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
  return code;
}

constexpr const char* kReferralColumns =
    "SELECT r.id, r.code, r.note, r.expires_at, r.created_at, r.used_at, "
    "CASE WHEN r.status = 'active' AND r.expires_at IS NOT NULL AND r.expires_at <= ?1 "
    "THEN 'expired' ELSE r.status END AS status, "
    "c.username AS created_by_username, u.username AS used_by_username "
    "FROM referrals r LEFT JOIN users c ON c.id = r.created_by "
    "LEFT JOIN users u ON u.id = r.used_by";

// Where a referral is redeemed: the registration call of this server, as
// the administrator reached it.
std::string ReferralUrl(const Call& call, const std::string& code) {
  std::string host = call.Header("Host");
  return "http://" + (host.empty() ? std::string("127.0.0.1:9555") : host) +
         "/auth/register?referral_code=" + code;
}

Result<Value> ReferralJson(Platform& platform, const Call& call, const std::string& id) {
  auto row = platform.db().SelectOne(std::string(kReferralColumns) + " WHERE r.id = ?2",
                                     {platform.NowText(), id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return Refuse(404, "referral not found: " + id);
  Value referral(std::move(**row));
  referral.as_object()["url"] = Value(ReferralUrl(call, referral.GetString("code")));
  return referral;
}

Result<Reply> Users(Platform& platform, Call& call) {
  if (auto admin = RequireAdmin(call); !admin) return std::unexpected(admin.error());
  auto rows = platform.db().Select(
      "SELECT id, username, email, email_verified, is_verified, is_admin, created_at FROM users "
      "ORDER BY created_at, username");
  if (!rows) return std::unexpected(rows.error());
  for (Value& row : *rows) Booleans(row, {"email_verified", "is_verified", "is_admin"});
  return Reply::Json(Value(std::move(*rows)));
}

Result<Reply> DeleteUser(Platform& platform, Call& call) {
  if (auto admin = RequireAdmin(call); !admin) return std::unexpected(admin.error());
  const std::string& id = call.Param("user");
  if (id == call.Me().id) return Refuse(400, "you cannot delete your own account");
  return platform.Change([&](Database& db) -> Result<Reply> {
    auto user = db.SelectOne("SELECT username FROM users WHERE id = ?", {id});
    if (!user) return std::unexpected(user.error());
    if (!*user) return Refuse(404, "user not found: " + id);
    std::string username = Value(std::move(**user)).GetString("username");
    // The user's projects are those nobody else owns; shared ones stay
    // with their other owners.
    auto owned = db.Select(
        "SELECT m.project_id FROM members m WHERE m.user_id = ? AND m.role = 'owner' AND NOT "
        "EXISTS (SELECT 1 FROM members o WHERE o.project_id = m.project_id AND o.role = 'owner' "
        "AND o.user_id <> m.user_id)",
        {id});
    if (!owned) return std::unexpected(owned.error());
    for (const Value& project : *owned) {
      auto unlinked =
          db.Exec("UPDATE users SET default_project_id = NULL WHERE default_project_id = ?",
                  {project.GetString("project_id")});
      if (!unlinked) return std::unexpected(unlinked.error());
      if (auto deleted = platform.DeleteProject(project.GetString("project_id")); !deleted) {
        return std::unexpected(deleted.error());
      }
    }
    auto deleted = db.Exec("DELETE FROM users WHERE id = ?", {id});
    if (!deleted) return std::unexpected(deleted.error());
    int64_t projects = static_cast<int64_t>(owned->size());
    auto audited = platform.Audit(call, "", "delete_user", "user", username,
                                  std::to_string(projects) + " projects deleted");
    if (!audited) return std::unexpected(audited.error());
    // Nothing runs on the local platform, so there is nothing to stop.
    return Reply::Json(Value(Object{{"username", Value(username)},
                                    {"projects_deleted", Value(projects)},
                                    {"services_stopped", Value(0)}}));
  });
}

Result<Reply> Stats(Platform& platform, Call& call) {
  if (auto admin = RequireAdmin(call); !admin) return std::unexpected(admin.error());
  Database& db = platform.db();
  Object stats;
  const std::pair<const char*, const char*> counts[] = {
      {"total_users", "SELECT count(*) FROM users"},
      {"verified_users", "SELECT count(*) FROM users WHERE is_verified = 1"},
      {"total_projects", "SELECT count(*) FROM projects"},
      {"registration_enabled",
       "SELECT coalesce((SELECT value FROM settings WHERE key = 'registration_enabled'), '1')"},
  };
  for (const auto& [key, sql] : counts) {
    auto n = db.SelectInt(sql);
    if (!n) return std::unexpected(n.error());
    stats[key] = Value(*n);
  }
  stats["registration_enabled"] = Value(stats["registration_enabled"].as_int() != 0);
  // Services and images belong to groups that may not exist yet; nothing
  // runs locally, so no service is ever running.
  for (auto [key, table] : {std::pair{"total_services", "services"},
                            std::pair{"total_images", "registry_images"}}) {
    auto n = platform.CountIfTable(table);
    if (!n) return std::unexpected(n.error());
    stats[key] = Value(*n);
  }
  stats["running_services"] = Value(0);
  return Reply::Json(Value(std::move(stats)));
}

Result<Reply> ToggleRegistration(Platform& platform, Call& call) {
  if (auto admin = RequireAdmin(call); !admin) return std::unexpected(admin.error());
  auto body = call.JsonObject();
  if (!body) return std::unexpected(body.error());
  if (!(*body)["enabled"].is_bool()) return Refuse(400, "enabled is required (true or false)");
  bool enabled = (*body)["enabled"].as_bool();
  return platform.Change([&](Database& db) -> Result<Reply> {
    auto stored = db.Exec(
        "INSERT INTO settings (key, value) VALUES ('registration_enabled', ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        {enabled ? "1" : "0"});
    if (!stored) return std::unexpected(stored.error());
    auto audited = platform.Audit(call, "", enabled ? "enable_registration" : "disable_registration",
                                  "platform", "registration", "");
    if (!audited) return std::unexpected(audited.error());
    return Reply::Json(Value(Object{
        {"registration_enabled", Value(enabled)},
        {"message", Value(enabled ? "Registration enabled." : "Registration disabled.")}}));
  });
}

Result<Reply> CreateReferral(Platform& platform, Call& call) {
  if (auto admin = RequireAdmin(call); !admin) return std::unexpected(admin.error());
  auto body = call.JsonObject();
  if (!body) return std::unexpected(body.error());
  auto note = OptionalText(*body, "note");
  if (!note) return std::unexpected(note.error());
  auto expires = OptionalText(*body, "expires_at");
  if (!expires) return std::unexpected(expires.error());
  SqlArg expires_at(nullptr);
  std::string expires_text;
  if (*expires && !(*expires)->empty()) {
    auto when = ParseIsoTime(**expires);
    if (!when) return Refuse(400, "expires_at must be an ISO 8601 date or time");
    if (*when <= platform.Now()) return Refuse(400, "expires_at lies in the past");
    expires_text = Platform::TimeText(*when);
    expires_at = SqlArg(expires_text);
  }
  return platform.Change([&](Database& db) -> Result<Reply> {
    std::string id = Platform::NewId("ref");
    auto inserted = db.Exec(
        "INSERT INTO referrals (id, code, note, expires_at, created_by, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, NewReferralCode(), note->value_or(""), expires_at, call.Me().id, platform.NowText()});
    if (!inserted) return std::unexpected(inserted.error());
    auto audited = platform.Audit(call, "", "create_referral", "referral", id, note->value_or(""));
    if (!audited) return std::unexpected(audited.error());
    auto referral = ReferralJson(platform, call, id);
    if (!referral) return std::unexpected(referral.error());
    return Reply::Json(201, *referral);
  });
}

Result<Reply> ListReferrals(Platform& platform, Call& call) {
  if (auto admin = RequireAdmin(call); !admin) return std::unexpected(admin.error());
  std::string status = call.Query("status");
  if (!status.empty() && status != "active" && status != "used" && status != "revoked" &&
      status != "expired") {
    return Refuse(400, "status must be active, used, revoked or expired");
  }
  auto rows = platform.db().Select(
      "SELECT * FROM (" + std::string(kReferralColumns) +
          ") WHERE ?2 = '' OR status = ?2 ORDER BY created_at DESC, id",
      {platform.NowText(), status});
  if (!rows) return std::unexpected(rows.error());
  for (Value& row : *rows) row.as_object()["url"] = Value(ReferralUrl(call, row.GetString("code")));
  return Reply::Json(Value(std::move(*rows)));
}

Result<Reply> RevokeReferral(Platform& platform, Call& call) {
  if (auto admin = RequireAdmin(call); !admin) return std::unexpected(admin.error());
  const std::string& id = call.Param("referral");
  return platform.Change([&](Database& db) -> Result<Reply> {
    auto referral = ReferralJson(platform, call, id);
    if (!referral) return std::unexpected(referral.error());
    std::string status = referral->GetString("status");
    if (status == "used") return Refuse(409, "referral already used");
    if (status != "revoked") {
      auto revoked = db.Exec("UPDATE referrals SET status = 'revoked' WHERE id = ?", {id});
      if (!revoked) return std::unexpected(revoked.error());
      auto audited = platform.Audit(call, "", "revoke_referral", "referral", id, "");
      if (!audited) return std::unexpected(audited.error());
    }
    auto updated = ReferralJson(platform, call, id);
    if (!updated) return std::unexpected(updated.error());
    return Reply::Json(*updated);
  });
}

}  // namespace

void RegisterAdmin(Router& router, Platform& platform) {
  router.Add("GET", "/admin/users", [&](Call& c) { return Users(platform, c); });
  router.Add("DELETE", "/admin/users/{user}", [&](Call& c) { return DeleteUser(platform, c); });
  router.Add("GET", "/admin/platform/stats", [&](Call& c) { return Stats(platform, c); });
  router.Add("POST", "/admin/registration/toggle",
             [&](Call& c) { return ToggleRegistration(platform, c); });
  router.Add("POST", "/admin/referrals", [&](Call& c) { return CreateReferral(platform, c); });
  router.Add("GET", "/admin/referrals", [&](Call& c) { return ListReferrals(platform, c); });
  router.Add("DELETE", "/admin/referrals/{referral}",
             [&](Call& c) { return RevokeReferral(platform, c); });
}

}  // namespace zori::local
