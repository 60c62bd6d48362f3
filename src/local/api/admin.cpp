/*
 * Serves the /admin routes: users, platform statistics, the registration switch and referral
 * codes. Each handler starts with RequireAdmin, so a caller who is not an administrator is refused
 * before input is read or the database touched. Changes run inside Platform::Transact together
 * with their audit entry, so the two are kept or dropped as one. A referral's "expired" status is
 * not written here but worked out by kReferralColumns on each read, which is why the referral
 * handlers share that query.
 */
#include <sodium.h>

#include <cstdio>
#include <ctime>

#include "base/crypto_init.h"
#include "base/iso_time.h"
#include "local/api/fields.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// Returns an error Result rather than sending a reply; ZORI_TRY in the handlers passes it on and
// ends the call.
Result<void> RequireAdmin(const Call& call) {
  if (!call.Me().is_admin) return Refuse(403, "this needs a platform administrator");
  return {};
}

// Twelve draws from 31 characters give 31^12 possible codes, about 59 bits.
std::string NewReferralCode() {
  // No 0/O or 1/I/L: codes get read aloud and typed.
  static constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  // Has to come before the first draw, since libsodium requires its initialisation before its
  // other functions are used.
  InitCrypto();
  std::string code;
  // sizeof counts the terminating NUL, so 32 - 1 = 31 is the bound. It is exclusive: the index
  // runs from 0 to 30 and never picks the NUL. randombytes_uniform also avoids the bias a plain
  // remainder would bring.
  for (int i = 0; i < 12; ++i) code.push_back(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
  return code;
}

// ?1 must be bound to the current time as text. Times are compared as strings, which works because
// CreateReferral stores Platform::TimeText and the readers bind NowText. A referral counts as
// expired from the very second in expires_at. The LEFT JOINs keep rows with no matching user, such
// as a code not yet used.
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
  // Falls back to a loopback address when the request carries no Host header.
  std::string host = call.Header("Host");
  return "http://" + (host.empty() ? std::string("127.0.0.1:9555") : host) +
         "/auth/register?referral_code=" + code;
}

// The id is ?2 because kReferralColumns already takes ?1 for the time. CreateReferral and
// RevokeReferral call this inside their transactions, so the read through platform.db() has to see
// what they have just written.
Result<Value> ReferralJson(Platform& platform, const Call& call, const std::string& id) {
  ZORI_TRY_ASSIGN(auto row,
                  platform.db().SelectOne(std::string(kReferralColumns) + " WHERE r.id = ?2",
                                          {platform.NowText(), id}));
  if (!row) return Refuse(404, "referral not found: " + id);
  Value referral(std::move(*row));
  // The URL is not stored; it is added on each read because it depends on the host the caller
  // used.
  referral.as_object()["url"] = Value(ReferralUrl(call, referral.GetString("code")));
  return referral;
}

Result<Reply> Users(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  ZORI_TRY_ASSIGN(auto rows, platform.db().Select("SELECT id, username, email, email_verified, "
                                                  "is_verified, is_admin, created_at FROM users "
                                                  "ORDER BY created_at, username"));
  // Booleans is given these columns by the names in the SELECT, so a flag added to the query has
  // to be added to this list as well.
  for (Value& row : rows) Booleans(row, {"email_verified", "is_verified", "is_admin"});
  return Reply::Json(Value(std::move(rows)));
}

Result<Reply> DeleteUser(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  const std::string& id = call.Param("user");
  // As the caller is an administrator and cannot remove themselves, at least one administrator is
  // left after any deletion made here.
  if (id == call.Me().id) return Refuse(400, "you cannot delete your own account");
  // The projects, the user row and the audit entry go in one transaction, so a failure halfway
  // does not leave a user with only some of the projects gone.
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto user, db.SelectOne("SELECT username FROM users WHERE id = ?", {id}));
    if (!user) return Refuse(404, "user not found: " + id);
    // Taken before the row is deleted, as the audit entry and the reply both name the user.
    std::string username = Value(std::move(*user)).GetString("username");
    // The user's projects are those nobody else owns; shared ones stay
    // with their other owners.
    ZORI_TRY_ASSIGN(
        auto owned,
        db.Select(
            "SELECT m.project_id FROM members m WHERE m.user_id = ? AND m.role = 'owner' AND NOT "
            "EXISTS (SELECT 1 FROM members o WHERE o.project_id = m.project_id AND o.role = "
            "'owner' "
            "AND o.user_id <> m.user_id)",
            {id}));
    // If the user owns A alone and B together with someone else, the query returns only A: A is
    // deleted and projects_deleted is 1.
    for (const Value& project : owned) {
      // Clears the default of whichever users point at this project, not just the one being
      // deleted, so that no one is left with a default that is gone.
      ZORI_TRY(db.Exec("UPDATE users SET default_project_id = NULL WHERE default_project_id = ?",
                       {project.GetString("project_id")}));
      ZORI_TRY(platform.DeleteProject(project.GetString("project_id")));
    }
    ZORI_TRY(db.Exec("DELETE FROM users WHERE id = ?", {id}));
    int64_t projects = static_cast<int64_t>(owned.size());
    // The second argument holds the project id in audit entries made for a project; this action
    // belongs to none, so it is empty.
    ZORI_TRY(platform.Audit(call, "", "delete_user", "user", username,
                            std::to_string(projects) + " projects deleted"));
    // Nothing runs on the local platform, so there is nothing to stop.
    return Reply::Json(Value(Object{{"username", Value(username)},
                                    {"projects_deleted", Value(projects)},
                                    {"services_stopped", Value(0)}}));
  });
}

Result<Reply> Stats(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  Database& db = platform.db();
  Object stats;
  // Each query has to yield a single integer, as SelectInt reads it. Without a stored setting the
  // coalesce gives '1', so registration counts as enabled until it is switched off.
  const std::pair<const char*, const char*> counts[] = {
      {"total_users", "SELECT count(*) FROM users"},
      {"verified_users", "SELECT count(*) FROM users WHERE is_verified = 1"},
      {"total_projects", "SELECT count(*) FROM projects"},
      {"registration_enabled",
       "SELECT coalesce((SELECT value FROM settings WHERE key = 'registration_enabled'), '1')"},
  };
  for (const auto& [key, sql] : counts) {
    ZORI_TRY_ASSIGN(auto n, db.SelectInt(sql));
    stats[key] = Value(n);
  }
  // The loop stored this as a number like the counts. It is replaced by a real boolean here, so
  // the line has to stay after the loop.
  stats["registration_enabled"] = Value(stats["registration_enabled"].as_int() != 0);
  // Services and images belong to groups that may not exist yet; nothing
  // runs locally, so no service is ever running.
  for (auto [key, table] :
       {std::pair{"total_services", "services"}, std::pair{"total_images", "registry_images"}}) {
    ZORI_TRY_ASSIGN(auto n, platform.CountIfTable(table));
    stats[key] = Value(n);
  }
  stats["running_services"] = Value(0);
  return Reply::Json(Value(std::move(stats)));
}

Result<Reply> ToggleRegistration(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  // Only a JSON boolean will do; 1 or "true" is refused rather than interpreted.
  if (!body["enabled"].is_bool()) return Refuse(400, "enabled is required (true or false)");
  bool enabled = body["enabled"].as_bool();
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // The first toggle inserts the row and later ones overwrite it. The values '1' and '0' are
    // what Stats reads back as an integer.
    ZORI_TRY(
        db.Exec("INSERT INTO settings (key, value) VALUES ('registration_enabled', ?) "
                "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                {enabled ? "1" : "0"}));
    ZORI_TRY(platform.Audit(call, "", enabled ? "enable_registration" : "disable_registration",
                            "platform", "registration", ""));
    return Reply::Json(Value(
        Object{{"registration_enabled", Value(enabled)},
               {"message", Value(enabled ? "Registration enabled." : "Registration disabled.")}}));
  });
}

Result<Reply> CreateReferral(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto note, OptionalText(body, "note"));
  ZORI_TRY_ASSIGN(auto expires, OptionalText(body, "expires_at"));
  // NULL stands for a referral without expiry: the CASE in kReferralColumns tests for it before
  // comparing times.
  SqlArg expires_at(nullptr);
  // Declared outside the block so that the text lives as long as expires_at, which is bound
  // further down.
  std::string expires_text;
  if (expires && !expires->empty()) {
    // The parser gives milliseconds. Division truncates towards zero, so the correction below
    // subtracts one for negative remainders: 1500 becomes 1, and -1500 becomes -1 - 1 = -2.
    auto when_ms = ParseIsoTime(*expires, IsoTimeForms::kFullOrShorter);
    if (!when_ms) return Refuse(400, "expires_at must be an ISO 8601 date or time");
    // Whole seconds: a fraction is dropped (rounded down).
    int64_t when = *when_ms / 1000 - (*when_ms % 1000 < 0 ? 1 : 0);
    // A time equal to now is refused as well. The query treats it as expired, so such a code could
    // never be active.
    if (when <= platform.Now()) return Refuse(400, "expires_at lies in the past");
    expires_text = Platform::TimeText(when);
    expires_at = SqlArg(expires_text);
  }
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string id = Platform::NewId("ref");
    ZORI_TRY(db.Exec(
        "INSERT INTO referrals (id, code, note, expires_at, created_by, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {id, NewReferralCode(), note.value_or(""), expires_at, call.Me().id, platform.NowText()}));
    ZORI_TRY(platform.Audit(call, "", "create_referral", "referral", id, note.value_or("")));
    // Read back rather than assembled from the input, so the reply has the same shape as the list,
    // with the status, the user names and the URL.
    ZORI_TRY_ASSIGN(auto referral, ReferralJson(platform, call, id));
    return Reply::Json(201, referral);
  });
}

// Without the status parameter all referrals are listed.
Result<Reply> ListReferrals(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  std::string status = call.Query("status");
  if (!status.empty() && status != "active" && status != "used" && status != "revoked" &&
      status != "expired") {
    return Refuse(400, "status must be active, used, revoked or expired");
  }
  // The filter sits outside the subquery so that it sees the computed status: "expired" finds
  // codes whose time has run out, and "active" leaves them out. An empty ?2 matches every row. The
  // id settles the order of rows created at the same time.
  ZORI_TRY_ASSIGN(auto rows, platform.db().Select(
                                 "SELECT * FROM (" + std::string(kReferralColumns) +
                                     ") WHERE ?2 = '' OR status = ?2 ORDER BY created_at DESC, id",
                                 {platform.NowText(), status}));
  for (Value& row : rows) row.as_object()["url"] = Value(ReferralUrl(call, row.GetString("code")));
  return Reply::Json(Value(std::move(rows)));
}

// Repeating the call is harmless: a code already revoked is returned as it is, with no second
// update or audit entry. An expired one can still be revoked.
Result<Reply> RevokeReferral(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  const std::string& id = call.Param("referral");
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto referral, ReferralJson(platform, call, id));
    std::string status = referral.GetString("status");
    // A code that has been redeemed keeps its "used" status, so the record of who used it is not
    // overwritten.
    if (status == "used") return Refuse(409, "referral already used");
    if (status != "revoked") {
      ZORI_TRY(db.Exec("UPDATE referrals SET status = 'revoked' WHERE id = ?", {id}));
      ZORI_TRY(platform.Audit(call, "", "revoke_referral", "referral", id, ""));
    }
    // Read again because the copy fetched above still carries the old status.
    ZORI_TRY_ASSIGN(auto updated, ReferralJson(platform, call, id));
    return Reply::Json(updated);
  });
}

}  // namespace

// The handlers hold platform by reference, so it has to outlive the router.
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
