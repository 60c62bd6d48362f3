// IAM against the real local platform: roles bound to groups, users in
// groups, and `check` answered from exactly what is stored.

#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

// alice registers first and administers the platform; bob is a plain user.
class IamTest : public LocalTest {
 protected:
  void SetUp() override {
    Register("alice");
    // The second argument names the profile that keeps bob's credentials. Commands given no
    // profile run as alice, so each test picks its user by that one argument.
    Register("bob", "bob");
  }

  // `iam check` as `profile`: allowed or not.
  bool Allowed(const std::string& operation, const std::string& resource,
               const std::string& profile = "bob") {
    output::Value answer = Json({"iam", "check", operation, resource}, profile);
    // A malformed answer is turned into false below, which the many callers expecting a refusal
    // would accept. This expectation makes the test fail in that case, and the repeated `is_bool`
    // keeps `as_bool` from being called on another kind of value.
    EXPECT_TRUE(answer["allowed"].is_bool()) << output::WriteCompact(answer);
    return answer["allowed"].is_bool() && answer["allowed"].as_bool();
  }
};

TEST_F(IamTest, ChecksFollowTheRolesOfTheUsersGroups) {
  // The short form is name:operations:resource. Here it splits into `kv-reader`, `read, list` and
  // `kv/app-*`, and the blank after the comma is gone from the stored operations.
  output::Value reader = Json({"iam", "role", "create", "kv-reader:read, list:kv/app-*"});
  EXPECT_EQ(reader.GetString("name"), "kv-reader");
  EXPECT_EQ(reader.GetString("operations"), "read,list");
  EXPECT_EQ(reader.GetString("resource"), "kv/app-*");
  // The same three parts, with operations and resource given as flags. The role stays unbound
  // until later, so that the table below can show that a role no group holds grants nothing.
  Json({"iam", "role", "create", "deployer", "--ops", "deploy", "--resource", "services/*"});
  Json({"iam", "group", "create", "devs", "--description", "Developers"});
  // Bound before bob joins, so the refusal that follows shows that a binding reaches only the
  // members of the group.
  Json({"iam", "group", "bind", "devs", "kv-reader"});

  // Nothing is granted before bob is in the group.
  EXPECT_FALSE(Allowed("read", "kv/app-1"));
  output::Value group = Json({"iam", "group", "add-member", "devs", "bob"});
  EXPECT_EQ(group["members"], output::Value(output::Array{"bob"}));
  EXPECT_EQ(group["roles"], output::Value(output::Array{"kv-reader"}));

  struct Case {
    const char* operation;
    const char* resource;
    bool allowed;
  };
  // The refusals differ in cause: `write` is not among the role's operations, `kv/other` does not
  // fit `kv/app-*`, and `deployer` is not bound yet. The `kv/app-1/deep/key` row shows that `*`
  // also runs across slashes.
  for (const Case& c : std::vector<Case>{
           {"read", "kv/app-1", true},
           {"list", "kv/app-1/deep/key", true},
           {"write", "kv/app-1", false},
           {"read", "kv/other", false},
           {"deploy", "services/web", false},
       }) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.resource);
    EXPECT_EQ(Allowed(c.operation, c.resource), c.allowed);
  }
  output::Value answer = Json({"iam", "check", "read", "kv/app-1"}, "bob");
  // Only `kv-reader` is bound at this point, so a second match would mean that a role had been
  // counted without a binding.
  EXPECT_EQ(answer["matched"].as_array().size(), 1u);
  EXPECT_NE(answer.GetString("reason").find("role kv-reader through group devs"),
            std::string::npos);
  // The administrator, in no group, is granted nothing either.
  EXPECT_FALSE(Allowed("read", "kv/app-1", ""));

  Json({"iam", "group", "bind", "devs", "deployer"});
  // The restart falls between the binding and the check, so the grant has to come from stored data
  // and not from the memory of the process that made it.
  Restart();
  EXPECT_TRUE(Allowed("deploy", "services/web"));
  // Only the resource is given. The operations must be kept, or `deploy` on `services/staging-web`
  // would be refused below.
  Json({"iam", "role", "update", "deployer", "--resource", "services/staging-*"});
  EXPECT_FALSE(Allowed("deploy", "services/web"));
  EXPECT_TRUE(Allowed("deploy", "services/staging-web"));
  // `*` works as an operation too. Neither of bob's other roles covers `anything` on `at/all`, so
  // the two checks around the unbinding depend on this role alone.
  Json({"iam", "role", "create", "all:*:*"});
  Json({"iam", "group", "bind", "devs", "all"});
  EXPECT_TRUE(Allowed("anything", "at/all"));
  Json({"iam", "group", "unbind", "devs", "all"});
  EXPECT_FALSE(Allowed("anything", "at/all"));

  // The roles stay bound while bob is out. He is put back before the role is deleted, because
  // otherwise the next refusal could come from the lost membership.
  Json({"iam", "group", "remove-member", "devs", "bob"});
  EXPECT_FALSE(Allowed("read", "kv/app-1"));
  Json({"iam", "group", "add-member", "devs", "bob"});
  // A deleted role takes its bindings along.
  output::Value deleted = Json({"iam", "role", "delete", "kv-reader"});
  EXPECT_EQ(deleted["unbound_from"], output::Value(output::Array{"devs"}));
  EXPECT_FALSE(Allowed("read", "kv/app-1"));
  // Deleting one role must leave the group's other binding in force.
  EXPECT_TRUE(Allowed("deploy", "services/staging-1"));
  // The role `deployer` itself still exists here, so the refusal comes from the group being gone.
  Json({"iam", "group", "delete", "devs"});
  EXPECT_FALSE(Allowed("deploy", "services/staging-1"));
}

TEST_F(IamTest, PoliciesAndWhoamiShowWhatIsInForce) {
  Json({"iam", "role", "create", "reader:read:*"});
  Json({"iam", "group", "create", "team"});
  Json({"iam", "group", "bind", "team", "reader"});
  Json({"iam", "group", "add-member", "team", "bob"});

  output::Value mine = Json({"iam", "policies"}, "bob");
  EXPECT_EQ(mine.GetString("username"), "bob");
  EXPECT_EQ(mine["groups"], output::Value(output::Array{"team"}));
  // Fatal on a wrong count, because the next line takes element 0.
  ASSERT_EQ(mine["policies"].as_array().size(), 1u);
  const output::Value& policy = mine["policies"].as_array()[0];
  EXPECT_EQ(policy.GetString("role"), "reader");
  EXPECT_EQ(policy.GetString("group"), "team");
  EXPECT_EQ(policy.GetString("resource"), "*");

  output::Value whoami = Json({"iam", "whoami"}, "bob");
  EXPECT_EQ(whoami["user"].GetString("username"), "bob");
  // Compared as whole values, so `whoami` and `policies` cannot drift apart in a field that the
  // checks above do not name.
  EXPECT_EQ(whoami["policies"], mine);
  // An administrator may look at anyone; bob only at himself.
  EXPECT_EQ(Json({"iam", "policies", "bob"}), mine);
  RunResult other = Zori({"iam", "policies", "alice"}, "bob");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("only administrators"), std::string::npos) << other.out;
  // Asked as alice, who may look at anyone. The request therefore gets as far as looking the name
  // up, where bob would be turned away first.
  RunResult nobody = Zori({"iam", "policies", "nobody"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.out.find("user not found: nobody"), std::string::npos) << nobody.out;
}

TEST_F(IamTest, OnlyAnAdministratorChangesIam) {
  Json({"iam", "role", "create", "reader:read:*"});
  Json({"iam", "group", "create", "team"});
  // Each command would succeed if alice ran it: the names it needs exist and the ones it creates
  // are free. The refusal can therefore only be about who is asking. A new row should keep to
  // this.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"iam", "role", "create", "mine:*:*"},
           {"iam", "role", "update", "reader", "--ops", "write"},
           {"iam", "role", "delete", "reader"},
           {"iam", "group", "create", "mine"},
           {"iam", "group", "bind", "team", "reader"},
           {"iam", "group", "add-member", "team", "bob"},
           {"iam", "group", "delete", "team"},
       }) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    RunResult r = Zori(args, "bob");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("needs a platform administrator"), std::string::npos) << r.out;
  }
  // Reading is open to every user, and shows nothing changed.
  output::Value roles = Json({"iam", "role", "list"}, "bob");
  // One role means that `mine` was not created and `reader` not deleted. Its operations, still
  // `read`, show that the update to `write` did not happen either.
  ASSERT_EQ(roles.as_array().size(), 1u);
  EXPECT_EQ(roles.as_array()[0].GetString("operations"), "read");
  output::Value team = Json({"iam", "group", "get", "team"}, "bob");
  // Roles and members are checked apart because the last check needs both to go wrong: a binding
  // without bob, or bob without a binding, would still refuse him.
  EXPECT_EQ(team["roles"], output::Value(output::Array{}));
  EXPECT_EQ(team["members"], output::Value(output::Array{}));
  EXPECT_FALSE(Allowed("read", "x"));
}

TEST_F(IamTest, BadRequestsAreRefused) {
  Json({"iam", "role", "create", "reader:read:*"});
  Json({"iam", "group", "create", "team"});
  // The binding and the membership have to exist already for the "already bound" and "already a
  // member" rows.
  Json({"iam", "group", "bind", "team", "reader"});
  Json({"iam", "group", "add-member", "team", "bob"});
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  // Run as the administrator, so that the content of each request is what gets refused.
  // `r2:read;drop:*`, for example, has a good name and resource, and fails on the operation
  // `read;drop`.
  for (const Case& c : std::vector<Case>{
           {{"iam", "role", "create", "reader:read:*"}, "role already exists: reader"},
           {{"iam", "role", "create", ":read:*"}, "role names are"},
           {{"iam", "role", "create", "r2:read;drop:*"}, "invalid operation"},
           {{"iam", "role", "create", "r2:read:a b"}, "resource must be"},
           {{"iam", "role", "update", "nosuch", "--ops", "x"}, "role not found: nosuch"},
           {{"iam", "role", "get", "nosuch"}, "role not found: nosuch"},
           {{"iam", "group", "create", "team"}, "group already exists: team"},
           {{"iam", "group", "create", "bad/name"}, "group names are"},
           {{"iam", "group", "bind", "team", "reader"}, "already bound"},
           {{"iam", "group", "bind", "team", "nosuch"}, "role not found: nosuch"},
           {{"iam", "group", "bind", "nosuch", "reader"}, "group not found: nosuch"},
           {{"iam", "group", "unbind", "team", "nosuch"}, "is not bound to group team"},
           {{"iam", "group", "add-member", "team", "bob"}, "already a member"},
           {{"iam", "group", "add-member", "team", "nobody"}, "user not found: nobody"},
           {{"iam", "group", "remove-member", "team", "alice"}, "alice is not a member"},
       }) {
    // Reads the third and fourth words, so every row needs at least four arguments.
    SCOPED_TRACE(c.args[2] + " " + c.args[3]);
    RunResult r = Zori(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out << r.err;
  }
  // The refusals left everything as it was.
  output::Value team = Json({"iam", "group", "get", "team"});
  // Compared in full: a refused second `bind` that still added an entry would show here as
  // `reader` twice.
  EXPECT_EQ(team["roles"], output::Value(output::Array{"reader"}));
  EXPECT_EQ(team["members"], output::Value(output::Array{"bob"}));
  EXPECT_EQ(Json({"iam", "role", "get", "reader"}).GetString("operations"), "read");
}

}  // namespace
}  // namespace zori::testing
