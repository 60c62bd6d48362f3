/*
 * Serves the endpoints for projects and their members, and offers CreateProject to other code as
 * well. A project-scoped handler starts with RequireRole, and the access.id it yields, not the raw
 * path text, goes into the later queries. Handlers that change something check the request first
 * and then write inside Transact, with the audit entry next to the change it describes; a failing
 * step leaves early through the ZORI_TRY macros. Answers are read back from the database, mostly
 * by ProjectJson and MemberJson. Role changes and removals keep one rule: a project's last owner
 * stays an owner.
 */
#include <cctype>

#include "base/strings.h"
#include "local/api/fields.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// Both limits are compared with std::string::size(), so they count bytes, not characters: a name
// of 60 two-byte letters is 120 bytes and is refused.
constexpr size_t kMaxName = 100;
constexpr size_t kMaxDescription = 2000;

// "My App!" -> "my-app"; empty names become "project".
std::string Slugify(std::string_view name) {
  std::string slug;
  for (char c : name) {
    // std::isalnum is undefined for negative arguments, and plain char may be signed, so the byte
    // is made unsigned first. The test below 0x80 then keeps out letters that only the current
    // locale knows.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
      slug.push_back(LowerAscii(c));
    } else if (!slug.empty() && slug.back() != '-') {
      // A run of other bytes gives one dash, and none at the start. "Café 9" becomes "caf-9": the
      // two bytes of the accented letter and the space share a single dash.
      slug.push_back('-');
    }
    // Each pass adds at most one character, so the slug stops at exactly 48. A dash in that last
    // place is trimmed below.
    if (slug.size() >= 48) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "project" : slug;
}

// Tries the base itself, then numbered forms until one is free: with "my-app" and "my-app-2" taken
// it returns "my-app-3". The answer holds only while nobody else inserts a project, so call it in
// the same transaction as the insert.
Result<std::string> UniqueSlug(Database& db, const std::string& base) {
  std::string slug = base;
  for (int n = 2;; ++n) {
    ZORI_TRY_ASSIGN(auto taken,
                    db.SelectInt("SELECT count(*) FROM projects WHERE slug = ?", {slug}));
    if (taken == 0) return slug;
    slug = base + "-" + std::to_string(n);
  }
}

// Builds the project as the API shows it: the row, the given user's role in it, and counts of
// services and members. The membership is a LEFT JOIN, so a user who is not a member still gets
// the project, with a null role. It checks no access; callers do that beforehand.
Result<Value> ProjectJson(Platform& platform, const std::string& id, const std::string& user_id) {
  ZORI_TRY_ASSIGN(
      auto row,
      platform.db().SelectOne(
          "SELECT p.id, p.name, p.slug, p.description, p.is_default, p.created_at, p.updated_at, "
          "m.role FROM projects p LEFT JOIN members m ON m.project_id = p.id AND m.user_id = ? "
          "WHERE p.id = ?",
          {user_id, id}));
  if (!row) return Refuse(404, "project not found: " + id);
  Value project(std::move(*row));
  Booleans(project, {"is_default"});
  ZORI_TRY_ASSIGN(auto services, platform.CountIfTable("services", "project_id = ?", {id}));
  project.as_object()["service_count"] = Value(services);
  ZORI_TRY_ASSIGN(auto members, platform.db().SelectInt(
                                    "SELECT count(*) FROM members WHERE project_id = ?", {id}));
  project.as_object()["member_count"] = Value(members);
  return project;
}

// Looks a member up by exact user id. The handlers call it after a write to answer with the row as
// stored; FindMember is the one that takes what the path says.
Result<Value> MemberJson(Database& db, const std::string& project_id, const std::string& user_id) {
  ZORI_TRY_ASSIGN(
      auto row,
      db.SelectOne("SELECT m.user_id, u.username, m.role, m.added_at FROM members m "
                   "JOIN users u ON u.id = m.user_id WHERE m.project_id = ? AND m.user_id = ?",
                   {project_id, user_id}));
  if (!row) return Refuse(404, "not a member of this project: " + user_id);
  return Value(std::move(*row));
}

// The member named by a path segment: a user id, or else a user name.
Result<Value> FindMember(Database& db, const std::string& project_id, const std::string& who) {
  // One user's name may equal another user's id, so two rows can match. The comparison in ORDER BY
  // is 1 for the id match and 0 for the name match, which puts the id first, and LIMIT 1 keeps
  // that one.
  ZORI_TRY_ASSIGN(
      auto row,
      db.SelectOne("SELECT m.user_id, u.username, m.role, m.added_at FROM members m "
                   "JOIN users u ON u.id = m.user_id WHERE m.project_id = ? AND (m.user_id = ? OR "
                   "u.username = ?) ORDER BY m.user_id = ? DESC LIMIT 1",
                   {project_id, who, who, who}));
  if (!row) return Refuse(404, "not a member of this project: " + who);
  return Value(std::move(*row));
}

// Call this inside the transaction that demotes or removes an owner. Counted outside, two requests
// could each see two owners and each take one away.
Result<int64_t> OwnerCount(Database& db, const std::string& project_id) {
  return db.SelectInt("SELECT count(*) FROM members WHERE project_id = ? AND role = 'owner'",
                      {project_id});
}

Result<std::string> CheckName(const std::string& name) {
  if (name.empty() || name.size() > kMaxName) {
    return Refuse(400, "name must be 1 to " + std::to_string(kMaxName) + " bytes");
  }
  return name;
}

Result<Reply> List(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(
      auto rows,
      platform.db().Select(
          "SELECT p.id FROM projects p JOIN members m ON m.project_id = p.id WHERE m.user_id = ? "
          "ORDER BY p.is_default DESC, p.created_at, p.name",
          {call.Me().id}));
  output::Array projects;
  // The first query only picks and orders the ids, default project first. Each project is then
  // built by ProjectJson, so a list entry has the same shape as a single project, at the price of
  // a few queries per project.
  for (const Value& row : rows) {
    ZORI_TRY_ASSIGN(auto project, ProjectJson(platform, row.GetString("id"), call.Me().id));
    projects.push_back(std::move(project));
  }
  return Reply::Json(Value(std::move(projects)));
}

Result<Reply> Create(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto name, RequiredText(body, "name"));
  ZORI_TRY(CheckName(name));
  ZORI_TRY_ASSIGN(auto description, OptionalText(body, "description"));
  if (description.value_or("").size() > kMaxDescription) {
    return Refuse(400, "description is too long");
  }
  // CreateProject inserts the project, its owner and an audit entry without opening a transaction
  // of its own. This one makes the three stand or fall together, and keeps the chosen slug free
  // until it is used.
  return platform.Transact([&](Database&) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto project, CreateProject(platform, call, call.Me(), name,
                                                description.value_or(""), ProjectKind::kOrdinary));
    return Reply::Json(201, project);
  });
}

Result<Reply> Get(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto project, ProjectJson(platform, access.id, call.Me().id));
  return Reply::Json(project);
}

Result<Reply> Update(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kAdmin));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto name, OptionalText(body, "name"));
  ZORI_TRY_ASSIGN(auto description, OptionalText(body, "description"));
  // A field left out stays as it is; a name that is given must meet the same limits as on
  // creation.
  if (name) {
    ZORI_TRY(CheckName(*name));
  }
  if (description.value_or("").size() > kMaxDescription) {
    return Refuse(400, "description is too long");
  }
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string detail;
    if (name) {
      ZORI_TRY(db.Exec("UPDATE projects SET name = ?, updated_at = ? WHERE id = ?",
                       {*name, platform.NowText(), access.id}));
      detail = "name=" + *name;
    }
    if (description) {
      ZORI_TRY(db.Exec("UPDATE projects SET description = ?, updated_at = ? WHERE id = ?",
                       {*description, platform.NowText(), access.id}));
      // The log holds the new name but only the fact that the description changed, as in
      // "name=Shop, description".
      detail += std::string(detail.empty() ? "" : ", ") + "description";
    }
    // A change of nothing is not a change, and not worth a log entry.
    if (!detail.empty()) {
      ZORI_TRY(platform.Audit(call, access.id, "update_project", "project", access.id, detail));
    }
    ZORI_TRY_ASSIGN(auto project, ProjectJson(platform, access.id, call.Me().id));
    return Reply::Json(project);
  });
}

Result<Reply> Delete(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kOwner));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Read before the delete, because the audit entry and the answer both need the project's name
    // and the row is gone afterwards.
    ZORI_TRY_ASSIGN(auto project, ProjectJson(platform, access.id, call.Me().id));
    ZORI_TRY(platform.Audit(call, access.id, "delete_project", "project", access.id,
                            project.GetString("name")));
    // Users who had this as their default project are detached first, so that none is left
    // pointing at a project that no longer exists.
    ZORI_TRY(db.Exec("UPDATE users SET default_project_id = NULL WHERE default_project_id = ?",
                     {access.id}));
    ZORI_TRY(platform.DeleteProject(access.id));
    return Reply::Json(Value(Object{{"deleted", Value(true)},
                                    {"id", Value(access.id)},
                                    {"name", Value(project.GetString("name"))}}));
  });
}

Result<Reply> Members(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(
      auto rows,
      platform.db().Select(
          "SELECT m.user_id, u.username, m.role, m.added_at FROM members m "
          "JOIN users u ON u.id = m.user_id WHERE m.project_id = ? ORDER BY m.added_at, u.username",
          {access.id}));
  return Reply::Json(Value(std::move(rows)));
}

// The fallback stands in only when the body has no role. AddMember relies on it to add plain
// members; UpdateMember insists on a role beforehand, so there it does not come into play.
Result<Role> RoleFrom(const output::Value& body, std::string_view fallback) {
  ZORI_TRY_ASSIGN(auto text, OptionalText(body, "role"));
  auto role = ParseRole(text.value_or(std::string(fallback)));
  if (!role) return Refuse(400, "role must be owner, admin or member");
  return *role;
}

Result<Reply> AddMember(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kAdmin));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto username, RequiredText(body, "username"));
  ZORI_TRY_ASSIGN(auto role, RoleFrom(body, "member"));
  // Admins may add members and other admins. Without this check an admin could add a second
  // account as owner and so gain the owner's rights.
  if (role == Role::kOwner && access.role != Role::kOwner) {
    return Refuse(403, "only an owner can make another owner");
  }
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto user, db.SelectOne("SELECT id FROM users WHERE username = ?", {username}));
    if (!user) return Refuse(404, "user not found: " + username);
    std::string user_id = Value(std::move(*user)).GetString("id");
    // The result is kept rather than passed to ZORI_TRY, so that a conflict can be answered with a
    // message naming the user. Other errors go on unchanged.
    auto inserted =
        db.Exec("INSERT INTO members (project_id, user_id, role, added_at) VALUES (?, ?, ?, ?)",
                {access.id, user_id, RoleName(role), platform.NowText()});
    if (!inserted) {
      if (inserted.error().status == 409) {
        return Refuse(409, username + " is already a member of this project");
      }
      return zori::unexpected(inserted.error());
    }
    ZORI_TRY(platform.Audit(call, access.id, "add_member", "member", username,
                            "role=" + std::string(RoleName(role))));
    ZORI_TRY_ASSIGN(auto member, MemberJson(db, access.id, user_id));
    return Reply::Json(201, member);
  });
}

Result<Reply> UpdateMember(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kAdmin));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  if (!body["role"].is_string()) return Refuse(400, "role is required (text)");
  ZORI_TRY_ASSIGN(auto role, RoleFrom(body, ""));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto member, FindMember(db, access.id, call.Param("user")));
    std::string user_id = member.GetString("user_id");
    bool was_owner = member.GetString("role") == "owner";
    // Covers both directions: an admin can neither promote someone to owner nor change the role of
    // a present owner.
    if ((was_owner || role == Role::kOwner) && access.role != Role::kOwner) {
      return Refuse(403, "only an owner can change who is an owner");
    }
    // Only a real demotion needs the count. Setting an owner to owner again passes even for a sole
    // owner, while making that sole owner an admin finds a count of 1 and is refused.
    if (was_owner && role != Role::kOwner) {
      ZORI_TRY_ASSIGN(auto owners, OwnerCount(db, access.id));
      if (owners <= 1) return Refuse(409, "a project needs at least one owner");
    }
    ZORI_TRY(db.Exec("UPDATE members SET role = ? WHERE project_id = ? AND user_id = ?",
                     {RoleName(role), access.id, user_id}));
    // `member` was read before the update, so it still holds the old role and the log reads, for
    // example, "member -> admin".
    ZORI_TRY(platform.Audit(call, access.id, "update_member", "member",
                            member.GetString("username"),
                            member.GetString("role") + " -> " + std::string(RoleName(role))));
    ZORI_TRY_ASSIGN(auto changed, MemberJson(db, access.id, user_id));
    return Reply::Json(changed);
  });
}

Result<Reply> RemoveMember(Platform& platform, Call& call) {
  // Anyone may leave; removing someone else takes an admin.
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto member, FindMember(db, access.id, call.Param("user")));
    std::string user_id = member.GetString("user_id");
    // Compares ids, since the path may name the caller by user name. FindMember has already turned
    // either form into the id.
    bool self = user_id == call.Me().id;
    bool is_owner = member.GetString("role") == "owner";
    // The route asks only for membership, so the stricter rules are applied here: a plain member
    // may remove only themselves, and an admin may remove members and admins but not owners.
    if (!self && access.role == Role::kMember) {
      return Refuse(403, "removing a member needs the admin role in the project");
    }
    if (!self && is_owner && access.role != Role::kOwner) {
      return Refuse(403, "only an owner can remove an owner");
    }
    // Applies to leaving as well: a sole owner must first make someone else an owner, or delete
    // the project.
    if (is_owner) {
      ZORI_TRY_ASSIGN(auto owners, OwnerCount(db, access.id));
      if (owners <= 1) return Refuse(409, "a project needs at least one owner");
    }
    ZORI_TRY(
        db.Exec("DELETE FROM members WHERE project_id = ? AND user_id = ?", {access.id, user_id}));
    ZORI_TRY(platform.Audit(call, access.id, "remove_member", "member",
                            member.GetString("username"), self ? "left the project" : ""));
    return Reply::Json(Value(Object{{"removed", Value(true)},
                                    {"user_id", Value(user_id)},
                                    {"username", Value(member.GetString("username"))}}));
  });
}

}  // namespace

// Inserts the project and makes `owner` its first member, with the owner role, so a new project
// meets the one-owner rule from the start. It writes several rows and opens no transaction, so the
// caller should hold one, as Create does.
Result<output::Value> CreateProject(Platform& platform, const Call& call, const User& owner,
                                    const std::string& name, const std::string& description,
                                    ProjectKind kind) {
  const bool is_default = kind == ProjectKind::kDefault;
  Database& db = platform.db();
  // A default project takes its slug from the owner's user name, so that such projects get
  // different slugs even when they share a name. The name column still gets `name`.
  ZORI_TRY_ASSIGN(auto slug, UniqueSlug(db, Slugify(is_default ? owner.username : name)));
  std::string id = Platform::NewId("prj");
  std::string now = platform.NowText();
  ZORI_TRY(db.Exec(
      "INSERT INTO projects (id, name, slug, description, is_default, created_by, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {id, name, slug, description, is_default, owner.id, now, now}));
  ZORI_TRY(
      db.Exec("INSERT INTO members (project_id, user_id, role, added_at) VALUES (?, ?, 'owner', ?)",
              {id, owner.id, now}));
  ZORI_TRY(platform.Audit(call, id, "create_project", "project", id, name));
  return ProjectJson(platform, id, owner.id);
}

// The handlers keep a reference to `platform`, so it must outlive the router's use of them.
void RegisterProjects(Router& router, Platform& platform) {
  router.Add("GET", "/projects", [&](Call& c) { return List(platform, c); });
  router.Add("POST", "/projects", [&](Call& c) { return Create(platform, c); });
  router.Add("GET", "/projects/{project}", [&](Call& c) { return Get(platform, c); });
  router.Add("PUT", "/projects/{project}", [&](Call& c) { return Update(platform, c); });
  router.Add("DELETE", "/projects/{project}", [&](Call& c) { return Delete(platform, c); });
  router.Add("GET", "/projects/{project}/members", [&](Call& c) { return Members(platform, c); });
  router.Add("POST", "/projects/{project}/members",
             [&](Call& c) { return AddMember(platform, c); });
  router.Add("PUT", "/projects/{project}/members/{user}",
             [&](Call& c) { return UpdateMember(platform, c); });
  router.Add("DELETE", "/projects/{project}/members/{user}",
             [&](Call& c) { return RemoveMember(platform, c); });
}

}  // namespace zori::local
