// /iam: roles, groups and the questions asked of them.
//
// A role grants operations on a resource pattern; roles are bound to
// groups, and users belong to groups. What a user may do is exactly what
// the roles of their groups grant: there is no deny and nothing implied,
// not even for administrators, so `check` answers from what is stored.
// Operations are a comma-separated list; in operations and resources '*'
// stands for any run of characters (so "*" alone is everything).
//
// Roles and groups are the platform's: every signed-in user may read them,
// only a platform administrator may change them, and a user's policies and
// the members of groups are shown to that user and to administrators.

#include <algorithm>
#include <functional>
#include <vector>

#include "base/strings.h"
#include "local/api/fields.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Array;
using output::Object;
using output::Value;

// The sizes are in bytes, as std::string::size() counts them; kMaxOperations counts the entries of
// one role's list.
constexpr size_t kMaxOperation = 64;
constexpr size_t kMaxOperations = 50;
constexpr size_t kMaxResource = 256;
constexpr size_t kMaxDescription = 1000;

// Each link table is keyed by its pair, so a role is bound to a group, or a user belongs to it, at
// most once; BindRole and AddMember rely on that key to notice a duplicate. The keys start with
// group_name, so the extra indexes serve the lookups that start from a role or a user.
const Schema kIamSchema{"iam", {R"sql(
CREATE TABLE iam_roles (
  name TEXT PRIMARY KEY,
  operations TEXT NOT NULL,
  resource TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE iam_groups (
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE iam_group_roles (
  group_name TEXT NOT NULL REFERENCES iam_groups(name) ON DELETE CASCADE,
  role_name TEXT NOT NULL REFERENCES iam_roles(name) ON DELETE CASCADE,
  bound_at TEXT NOT NULL,
  PRIMARY KEY (group_name, role_name)
) WITHOUT ROWID;
CREATE INDEX iam_group_roles_by_role ON iam_group_roles(role_name);
CREATE TABLE iam_group_members (
  group_name TEXT NOT NULL REFERENCES iam_groups(name) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  added_at TEXT NOT NULL,
  PRIMARY KEY (group_name, user_id)
) WITHOUT ROWID;
CREATE INDEX iam_group_members_by_user ON iam_group_members(user_id);
)sql"}};

// Every policy in force: one row per role, group and member.
constexpr const char* kPolicies =
    "SELECT r.name AS role, g.group_name AS \"group\", r.operations, r.resource, r.description "
    "FROM iam_group_members m JOIN iam_group_roles g ON g.group_name = m.group_name "
    "JOIN iam_roles r ON r.name = g.role_name WHERE m.user_id = ? ORDER BY g.group_name, r.name";

// Every handler that changes something passes here before its transaction opens: the role and
// group handlers call it themselves, the link handlers reach it through ChangeGroup.
Result<void> RequireAdmin(const Call& call) {
  if (!call.Me().is_admin) return Refuse(403, "changing IAM needs a platform administrator");
  return {};
}

// Cuts at commas, trims each piece and drops the empty ones, so "read,,write" gives two
// operations. CheckOperations uses it on input and Grants on the stored text, which keeps both
// agreed on what one operation is.
std::vector<std::string> SplitOperations(std::string_view text) {
  std::vector<std::string> operations;
  size_t start = 0;
  // The loop also runs when start equals the size, which covers empty text and the piece after a
  // trailing comma. The last piece sets comma to the size, so start ends one past it: for "a,b" it
  // goes 0, 2, 4 and stops.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = Trim(text.substr(start, comma - start));
    if (!piece.empty()) operations.emplace_back(piece);
    start = comma + 1;
  }
  return operations;
}

// "read, write" as "read,write": each operation checked, blanks dropped.
Result<std::string> CheckOperations(const std::string& text) {
  std::vector<std::string> operations = SplitOperations(text);
  // Text made only of commas and blanks splits into nothing and is refused here, so no role is
  // stored with an empty list.
  if (operations.empty() || operations.size() > kMaxOperations) {
    return Refuse(400, "operations must list 1 to " + std::to_string(kMaxOperations) +
                           " comma-separated operations");
  }
  std::string joined;
  for (const std::string& op : operations) {
    // A blank inside a piece survives the trimming and is not in this set, so "read all" is
    // refused rather than taken as two operations.
    if (op.size() > kMaxOperation ||
        op.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                             "0123456789._:*-") != std::string::npos) {
      return Refuse(400, "invalid operation \"" + op + "\": up to " +
                             std::to_string(kMaxOperation) +
                             " letters, digits, '.', '_', ':', '-' or '*'");
    }
    joined += (joined.empty() ? "" : ",") + op;
  }
  return joined;
}

// `what` is only the field's name for the message; Check passes "operation" to apply the same rule
// to the operation asked about.
Result<std::string> CheckResource(std::string_view what, const std::string& resource) {
  bool plain = !resource.empty() && resource.size() <= kMaxResource &&
               std::none_of(resource.begin(), resource.end(), [](char c) {
                 // The cast matters where char is signed: bytes from 0x80 up would be negative
                 // there and count as control characters. With it they pass, so UTF-8 names are
                 // accepted.
                 return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
               });
  if (!plain) {
    return Refuse(400, std::string(what) + " must be 1 to " + std::to_string(kMaxResource) +
                           " bytes without blanks or control characters");
  }
  return resource;
}

// An empty optional means that no description was given. The create handlers store that as "",
// while UpdateRole keeps the text already stored.
Result<std::optional<std::string>> Description(const Value& body) {
  auto text = OptionalText(body, "description");
  if (!text) return text;
  if (*text && (*text)->size() > kMaxDescription) {
    return Refuse(400, "description is longer than " + std::to_string(kMaxDescription) + " bytes");
  }
  return text;
}

// Whether `text` matches `pattern`, where '*' is any run of characters.
bool Matches(std::string_view pattern, std::string_view text) {
  // p and t walk the pattern and the text; star is the latest '*' and resume the place in the text
  // where its run ends. On a mismatch that run grows by one character and matching restarts just
  // behind the star. For "a*bc" on "abbc", the star first takes nothing, 'c' fails against the
  // second 'b', then the run becomes "b" and "bc" matches. Retrying the latest star is enough, so
  // no recursion is needed.
  size_t p = 0, t = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before plain equality, so a '*' in the pattern stays a wildcard even where the text
    // holds a '*' too; in the text it is an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the pattern matches only if nothing but stars was left of it: "read*"
  // matches "read", but "read" does not match "re".
  return p == pattern.size();
}

bool Grants(const Value& policy, const std::string& operation, const std::string& resource) {
  if (!Matches(policy.GetString("resource"), resource)) return false;
  for (const std::string& op : SplitOperations(policy.GetString("operations"))) {
    if (Matches(op, operation)) return true;
  }
  return false;
}

// --- roles

Result<Value> RoleRow(Database& db, const std::string& name) {
  ZORI_TRY_ASSIGN(
      auto row,
      db.SelectOne(
          "SELECT name, operations, resource, description, created_at, updated_at FROM iam_roles "
          "WHERE name = ?",
          {name}));
  // This is where the 404 for an unknown role comes from in the handlers that read, change, delete
  // or bind one.
  if (!row) return Refuse(404, "role not found: " + name);
  Value role(std::move(*row));
  ZORI_TRY_ASSIGN(
      auto groups,
      db.Select("SELECT group_name FROM iam_group_roles WHERE role_name = ? ORDER BY group_name",
                {name}));
  Array names;
  for (const Value& g : groups) names.emplace_back(g.GetString("group_name"));
  // "groups" is not a column: it is added to the row here, as an empty array when the role is
  // bound nowhere, and DeleteRole counts on it being an array.
  role.as_object()["groups"] = Value(std::move(names));
  return role;
}

// Each entry is built by RoleRow, so the list shows a role in the same shape as GetRole does.
Result<Reply> ListRoles(Platform& platform, Call&) {
  ZORI_TRY_ASSIGN(auto names, platform.db().Select("SELECT name FROM iam_roles ORDER BY name"));
  Array roles;
  for (const Value& row : names) {
    ZORI_TRY_ASSIGN(auto role, RoleRow(platform.db(), row.GetString("name")));
    roles.push_back(std::move(role));
  }
  return Reply::Json(Value(std::move(roles)));
}

// The whole body is checked before the transaction opens. What gets stored is the cleaned list
// from CheckOperations, so " read , write" is kept as "read,write".
Result<Reply> CreateRole(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  if (!body["name"].is_string()) return Refuse(400, "name is required (text)");
  ZORI_TRY_ASSIGN(auto name, CheckName("role", body["name"].as_string()));
  ZORI_TRY_ASSIGN(auto operations_text, RequiredText(body, "operations"));
  ZORI_TRY_ASSIGN(auto operations, CheckOperations(operations_text));
  ZORI_TRY_ASSIGN(auto resource_text, RequiredText(body, "resource"));
  ZORI_TRY_ASSIGN(auto resource, CheckResource("resource", resource_text));
  ZORI_TRY_ASSIGN(auto description, Description(body));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string now = platform.NowText();
    // A taken name makes the insert change zero rows instead of failing on the primary key, which
    // is how it can be told apart from a database error and answered with a 409.
    ZORI_TRY_ASSIGN(auto inserted,
                    db.Exec("INSERT INTO iam_roles (name, operations, resource, description, "
                            "created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (name) DO NOTHING",
                            {name, operations, resource, description.value_or(""), now, now}));
    if (inserted == 0) return Refuse(409, "role already exists: " + name);
    ZORI_TRY(
        platform.Audit(call, "", "create_role", "iam_role", name, operations + " on " + resource));
    ZORI_TRY_ASSIGN(auto role, RoleRow(db, name));
    return Reply::Json(201, role);
  });
}

Result<Reply> GetRole(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto role, RoleRow(platform.db(), call.Param("role")));
  return Reply::Json(role);
}

// A partial update: fields the body leaves out keep their stored values, and those given pass the
// same checks as in CreateRole.
Result<Reply> UpdateRole(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  const std::string& name = call.Param("role");
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  std::optional<std::string> operations, resource;
  // There are three layers here: `!text` is a failed read of the field, `*text` tells whether it
  // was given, and `**text` is the string itself.
  if (auto text = OptionalText(body, "operations"); !text) {
    return zori::unexpected(text.error());
  } else if (*text) {
    ZORI_TRY_ASSIGN(auto checked, CheckOperations(**text));
    operations = checked;
  }
  if (auto text = OptionalText(body, "resource"); !text) {
    return zori::unexpected(text.error());
  } else if (*text) {
    ZORI_TRY_ASSIGN(auto checked, CheckResource("resource", **text));
    resource = checked;
  }
  ZORI_TRY_ASSIGN(auto description, Description(body));
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? SqlArg(*v) : SqlArg(nullptr);
  };
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Read first, so an unknown role is a 404 even when the body asks for no change.
    ZORI_TRY_ASSIGN(auto before, RoleRow(db, name));
    // Nothing given: the role as it stands.
    if (!operations && !resource && !description) return Reply::Json(before);
    ZORI_TRY(db.Exec(
        "UPDATE iam_roles SET operations = COALESCE(?, operations), "
        "resource = COALESCE(?, resource), description = COALESCE(?, description), "
        "updated_at = ? WHERE name = ?",
        {or_null(operations), or_null(resource), or_null(description), platform.NowText(), name}));
    // Read again after the update, so the audit entry and the reply hold the merged role,
    // including the fields that were not given.
    ZORI_TRY_ASSIGN(auto role, RoleRow(db, name));
    ZORI_TRY(platform.Audit(call, "", "update_role", "iam_role", name,
                            role.GetString("operations") + " on " + role.GetString("resource")));
    return Reply::Json(role);
  });
}

Result<Reply> DeleteRole(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  const std::string& name = call.Param("role");
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // The role must be read before the delete: its list of groups goes into the audit entry and
    // the reply, and the bindings it is built from are gone afterwards.
    ZORI_TRY_ASSIGN(auto role, RoleRow(db, name));
    // Its bindings go with it (the foreign key cascades).
    ZORI_TRY(db.Exec("DELETE FROM iam_roles WHERE name = ?", {name}));
    const Value& groups = role["groups"];
    ZORI_TRY(
        platform.Audit(call, "", "delete_role", "iam_role", name,
                       "unbound from " + std::to_string(groups.as_array().size()) + " groups"));
    return Reply::Json(
        Value(Object{{"deleted", Value(true)}, {"name", Value(name)}, {"unbound_from", groups}}));
  });
}

// --- groups

// Members are shown in full to administrators only; anyone else sees
// whether they belong themselves, as with policies.
Result<Value> GroupRow(Database& db, const std::string& name, const User* viewer = nullptr) {
  ZORI_TRY_ASSIGN(
      auto row,
      db.SelectOne(
          "SELECT name, description, created_at, updated_at FROM iam_groups WHERE name = ?",
          {name}));
  if (!row) return Refuse(404, "group not found: " + name);
  Value group(std::move(*row));
  ZORI_TRY_ASSIGN(
      auto roles,
      db.Select("SELECT role_name FROM iam_group_roles WHERE group_name = ? ORDER BY role_name",
                {name}));
  // Membership rows hold user ids, while the API speaks of usernames, hence the join.
  ZORI_TRY_ASSIGN(
      auto members,
      db.Select("SELECT u.username FROM iam_group_members m JOIN users u ON u.id = m.user_id "
                "WHERE m.group_name = ? ORDER BY u.username",
                {name}));
  Array role_names, usernames;
  for (const Value& r : roles) role_names.emplace_back(r.GetString("role_name"));
  for (const Value& m : members) {
    std::string username = m.GetString("username");
    // No viewer means the full list; the handlers that leave it out have already required an
    // administrator. For anyone else the result is either their own name or an empty array.
    if (!viewer || viewer->is_admin || username == viewer->username) {
      usernames.emplace_back(std::move(username));
    }
  }
  group.as_object()["roles"] = Value(std::move(role_names));
  group.as_object()["members"] = Value(std::move(usernames));
  return group;
}

// Passes the caller as viewer, so the member lists are cut down for each group just as in
// GetGroup.
Result<Reply> ListGroups(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto names, platform.db().Select("SELECT name FROM iam_groups ORDER BY name"));
  Array groups;
  for (const Value& row : names) {
    ZORI_TRY_ASSIGN(auto group, GroupRow(platform.db(), row.GetString("name"), &call.Me()));
    groups.push_back(std::move(group));
  }
  return Reply::Json(Value(std::move(groups)));
}

Result<Reply> CreateGroup(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto name, RequiredText(body, "name"));
  ZORI_TRY(CheckName("group", name));
  ZORI_TRY_ASSIGN(auto description, Description(body));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string now = platform.NowText();
    // As with roles, zero inserted rows mean that the name is taken; the existing group keeps its
    // description and times.
    ZORI_TRY_ASSIGN(auto inserted, db.Exec("INSERT INTO iam_groups (name, description, created_at, "
                                           "updated_at) VALUES (?, ?, ?, ?) "
                                           "ON CONFLICT (name) DO NOTHING",
                                           {name, description.value_or(""), now, now}));
    if (inserted == 0) return Refuse(409, "group already exists: " + name);
    ZORI_TRY(platform.Audit(call, "", "create_group", "iam_group", name, ""));
    // Read back so that the reply has the shape of a stored group, with its "roles" and "members"
    // arrays present though still empty.
    ZORI_TRY_ASSIGN(auto group, GroupRow(db, name));
    return Reply::Json(201, group);
  });
}

Result<Reply> GetGroup(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto group, GroupRow(platform.db(), call.Param("group"), &call.Me()));
  return Reply::Json(group);
}

Result<Reply> DeleteGroup(Platform& platform, Call& call) {
  ZORI_TRY(RequireAdmin(call));
  const std::string& name = call.Param("group");
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Read before the delete, because the audit entry counts the links that vanish with the group.
    // No viewer is passed, so the count covers all members.
    ZORI_TRY_ASSIGN(auto group, GroupRow(db, name));
    // Bindings and memberships go with it.
    ZORI_TRY(db.Exec("DELETE FROM iam_groups WHERE name = ?", {name}));
    ZORI_TRY(platform.Audit(call, "", "delete_group", "iam_group", name,
                            std::to_string(group["members"].as_array().size()) + " members, " +
                                std::to_string(group["roles"].as_array().size()) + " roles"));
    return Reply::Json(Value(Object{{"deleted", Value(true)}, {"name", Value(name)}}));
  });
}

// Changes one link of a group (a role binding or a membership) and answers
// with the group as it ends up.
Result<Reply> ChangeGroup(Platform& platform, const Call& call, std::string_view operation,
                          const std::string& target,
                          const std::function<Result<void>(Database&)>& change) {
  // The four link handlers supply only the `change` step. The rest of the order is fixed here:
  // administrator, group exists, change, audit, read back.
  ZORI_TRY(RequireAdmin(call));
  const std::string& name = call.Param("group");
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Called only for its 404. Without it, adding a link to an unknown group would run into the
    // foreign key, and removing one would blame the missing link instead of the group.
    ZORI_TRY(GroupRow(db, name));
    // A refused change returns from here, before the audit call, so a duplicate or missing link
    // records no entry.
    ZORI_TRY(change(db));
    ZORI_TRY(platform.Audit(call, "", operation, "iam_group", name, target));
    ZORI_TRY_ASSIGN(auto group, GroupRow(db, name));
    return Reply::Json(group);
  });
}

Result<Reply> BindRole(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto role, RequiredText(body, "role"));
  // The lambda borrows `role` and `call` by reference; both live until ChangeGroup returns, and it
  // runs the lambda before that.
  return ChangeGroup(platform, call, "bind_role", role, [&](Database& db) -> Result<void> {
    // Turns an unknown role into a 404 before the insert can trip over the foreign key; the row
    // itself is not used.
    ZORI_TRY(RoleRow(db, role));
    ZORI_TRY_ASSIGN(
        auto bound,
        db.Exec("INSERT INTO iam_group_roles (group_name, role_name, bound_at) VALUES (?, ?, ?) "
                "ON CONFLICT DO NOTHING",
                {call.Param("group"), role, platform.NowText()}));
    // Zero rows mean that the pair is already there; it keeps its first bound_at.
    if (bound == 0)
      return Refuse(409, "role " + role + " is already bound to group " + call.Param("group"));
    return {};
  });
}

Result<Reply> UnbindRole(Platform& platform, Call& call) {
  const std::string& role = call.Param("role");
  return ChangeGroup(platform, call, "unbind_role", role, [&](Database& db) -> Result<void> {
    // The role is not looked up on its own, so an unknown role and one that is merely not bound
    // get the same 404.
    ZORI_TRY_ASSIGN(auto unbound,
                    db.Exec("DELETE FROM iam_group_roles WHERE group_name = ? AND role_name = ?",
                            {call.Param("group"), role}));
    if (unbound == 0) {
      return Refuse(404, "role " + role + " is not bound to group " + call.Param("group"));
    }
    return {};
  });
}

// Translates the username of a request into the id that the membership table stores, with a 404
// when there is no such user.
Result<std::string> UserId(Database& db, const std::string& username) {
  ZORI_TRY_ASSIGN(auto row, db.SelectOne("SELECT id FROM users WHERE username = ?", {username}));
  if (!row) return Refuse(404, "user not found: " + username);
  return Value(std::move(*row)).GetString("id");
}

Result<Reply> AddMember(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto username, RequiredText(body, "username"));
  return ChangeGroup(
      platform, call, "add_group_member", username, [&](Database& db) -> Result<void> {
        ZORI_TRY_ASSIGN(auto id, UserId(db, username));
        ZORI_TRY_ASSIGN(auto added,
                        db.Exec("INSERT INTO iam_group_members (group_name, user_id, added_at) "
                                "VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                                {call.Param("group"), id, platform.NowText()}));
        // The key on group and user swallowed the insert, so the user already belongs; the earlier
        // added_at stays.
        if (added == 0) {
          return Refuse(409, username + " is already a member of group " + call.Param("group"));
        }
        return {};
      });
}

Result<Reply> RemoveMember(Platform& platform, Call& call) {
  const std::string& username = call.Param("username");
  return ChangeGroup(
      platform, call, "remove_group_member", username, [&](Database& db) -> Result<void> {
        // For an unknown username the subquery gives NULL, which equals nothing in SQL, so no row
        // is deleted and the answer is the same 404 as for a user outside the group.
        ZORI_TRY_ASSIGN(auto removed,
                        db.Exec("DELETE FROM iam_group_members WHERE group_name = ? AND user_id = "
                                "(SELECT id FROM users WHERE username = ?)",
                                {call.Param("group"), username}));
        if (removed == 0) {
          return Refuse(404, username + " is not a member of group " + call.Param("group"));
        }
        return {};
      });
}

// --- questions

struct Effective {
  // Names of all the user's groups, including those with no role bound.
  Array groups;
  // Rows of kPolicies, sorted by group and then role. A role reached through two groups appears
  // twice, once for each.
  Array policies;
};

// Two queries are needed because the joins in kPolicies drop a group without roles, so the groups
// could not be derived from the policies.
Result<Effective> EffectiveOf(Database& db, const std::string& user_id) {
  ZORI_TRY_ASSIGN(
      auto groups,
      db.Select("SELECT group_name FROM iam_group_members WHERE user_id = ? ORDER BY group_name",
                {user_id}));
  ZORI_TRY_ASSIGN(auto policies, db.Select(kPolicies, {user_id}));
  Effective effective;
  for (const Value& g : groups) effective.groups.emplace_back(g.GetString("group_name"));
  effective.policies = std::move(policies);
  return effective;
}

// Answers for the caller only; the username is not taken from the body. A refusal is an ordinary
// reply with "allowed" false, not an error status.
Result<Reply> Check(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto operation, RequiredText(body, "operation"));
  // The resource rule is used on purpose of form: the operation is one text, not a list.
  // "read,write" is therefore a single operation, which a role listing "read" and "write" does not
  // grant.
  ZORI_TRY(CheckResource("operation", operation));
  ZORI_TRY_ASSIGN(auto resource, RequiredText(body, "resource"));
  ZORI_TRY(CheckResource("resource", resource));
  ZORI_TRY_ASSIGN(auto effective, EffectiveOf(platform.db(), call.Me().id));
  Array matched;
  // Does not stop at the first hit, since "matched" reports each policy that grants the request.
  for (const Value& policy : effective.policies) {
    if (Grants(policy, operation, resource)) matched.push_back(policy);
  }
  bool allowed = !matched.empty();
  // front() may be read only when something matched, and it must be read before `matched` is moved
  // into the reply. With grants through groups "dev" and "ops", the reason names "dev", the first
  // in the order of kPolicies.
  std::string reason = allowed ? "granted by role " + matched.front().GetString("role") +
                                     " through group " + matched.front().GetString("group")
                               : "no role of your groups grants " + operation + " on " + resource;
  return Reply::Json(Value(Object{{"allowed", Value(allowed)},
                                  {"operation", Value(operation)},
                                  {"resource", Value(resource)},
                                  {"username", Value(call.Me().username)},
                                  {"matched", Value(std::move(matched))},
                                  {"reason", Value(reason)}}));
}

// Uses the same EffectiveOf as Check, so the policies listed here are the ones that Check would
// weigh for that user.
Result<Reply> Policies(Platform& platform, Call& call) {
  const std::string& username = call.Param("username");
  // Nobody learns what another user may do, or whether they exist, unless
  // they administer the platform.
  if (username != call.Me().username && !call.Me().is_admin) {
    return Refuse(403, "only administrators may see the policies of other users");
  }
  ZORI_TRY_ASSIGN(auto id, UserId(platform.db(), username));
  ZORI_TRY_ASSIGN(auto effective, EffectiveOf(platform.db(), id));
  return Reply::Json(Value(Object{{"username", Value(username)},
                                  {"groups", Value(std::move(effective.groups))},
                                  {"policies", Value(std::move(effective.policies))}}));
}

}  // namespace

// The handlers hold `platform` by reference, so it must outlive every call the router makes to
// them.
void RegisterIam(Router& router, Platform& platform) {
  // The schema refers to `users`, which it does not create itself; the member queries and UserId
  // read that table as well.
  platform.AddSchema(kIamSchema);
  const std::string roles = "/iam/roles";
  const std::string groups = "/iam/groups";
  const std::string group = groups + "/{group}";
  router.Add("GET", roles, [&](Call& c) { return ListRoles(platform, c); });
  router.Add("POST", roles, [&](Call& c) { return CreateRole(platform, c); });
  router.Add("GET", roles + "/{role}", [&](Call& c) { return GetRole(platform, c); });
  router.Add("PUT", roles + "/{role}", [&](Call& c) { return UpdateRole(platform, c); });
  router.Add("DELETE", roles + "/{role}", [&](Call& c) { return DeleteRole(platform, c); });
  router.Add("GET", groups, [&](Call& c) { return ListGroups(platform, c); });
  router.Add("POST", groups, [&](Call& c) { return CreateGroup(platform, c); });
  router.Add("GET", group, [&](Call& c) { return GetGroup(platform, c); });
  router.Add("DELETE", group, [&](Call& c) { return DeleteGroup(platform, c); });
  router.Add("POST", group + "/roles", [&](Call& c) { return BindRole(platform, c); });
  router.Add("DELETE", group + "/roles/{role}", [&](Call& c) { return UnbindRole(platform, c); });
  router.Add("POST", group + "/members", [&](Call& c) { return AddMember(platform, c); });
  router.Add("DELETE", group + "/members/{username}",
             [&](Call& c) { return RemoveMember(platform, c); });
  // A POST although it changes nothing, because the question travels in a JSON body.
  router.Add("POST", "/iam/check", [&](Call& c) { return Check(platform, c); });
  router.Add("GET", "/iam/policies/{username}", [&](Call& c) { return Policies(platform, c); });
}

}  // namespace zori::local
