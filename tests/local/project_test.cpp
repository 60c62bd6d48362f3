/*
 * Runs zori's project commands against a real local server and checks both their output and who
 * may use them. One test takes a project from creation to deletion; the other changes bob from
 * outsider to member to admin and out again, so its steps depend on their order. Commands without
 * a profile argument run as alice.
 */
#include "local/local_platform.h"

namespace zori::testing {
namespace {

class LocalProjectTest : public LocalTest {
 protected:
  // Creates a project as alice and makes it her active one; its id.
  std::string CreateProject(const std::string& name) {
    RunResult r = Zori({"project", "create", name, "-d", "about " + name, "--use"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The id is read from the credentials file, where --use has stored it, not from the command's
    // output.
    return CredsField("active_project_id");
  }
};

TEST_F(LocalProjectTest, CreateUseUpdateAndDelete) {
  Register("alice");
  std::string id = CreateProject("My App");
  RunResult list = Zori({"project", "list"});
  // The blanks are matched exactly, so a change in column widths breaks this check.
  EXPECT_NE(list.out.find("*       " + id + "  My App   my-app"), std::string::npos) << list.out;

  // Without --project the command acts on the active project, set by --use above.
  RunResult update = Zori({"project", "update", "--name", "Renamed"});
  EXPECT_EQ(update.status, 0) << update.out;
  EXPECT_NE(update.out.find("\"name\": \"Renamed\""), std::string::npos) << update.out;
  RunResult get = Zori({"project", "get", "--project", id});
  // The update passed only a name, so the description must have survived it.
  EXPECT_NE(get.out.find("\"description\": \"about My App\""), std::string::npos) << get.out;

  RunResult deleted = Zori({"project", "delete", id});
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  RunResult gone = Zori({"project", "get", "--project", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.out.find("project not found"), std::string::npos) << gone.out;
  EXPECT_EQ(Zori({"project", "create", ""}).status, 1) << "a project needs a name";
}

TEST_F(LocalProjectTest, MembersSeeSharedProjectsAndRolesLimitWhatTheyDo) {
  Register("alice");
  Register("bob", "bob");
  Register("carol", "carol");
  std::string shared = CreateProject("shared");
  std::string bob_id = CredsField("user_id", "bob");

  // Outsiders see nothing of the project, not even that it exists.
  RunResult outsider = Zori({"kv", "list", "--project", shared}, "bob");
  EXPECT_EQ(outsider.status, 1);
  EXPECT_NE(outsider.err.find("HTTP 404"), std::string::npos) << outsider.err;

  EXPECT_EQ(Zori({"project", "add-member", "bob"}).status, 0);
  RunResult members = Zori({"project", "members"});
  EXPECT_NE(members.out.find(bob_id + "  bob       member"), std::string::npos) << members.out;
  EXPECT_NE(Zori({"project", "list"}, "bob").out.find(shared), std::string::npos);
  EXPECT_EQ(Zori({"kv", "set", "k", "v", "--project", shared}, "bob").status, 0);

  // A member cannot manage members or the project; an admin can, but
  // cannot touch owners.
  RunResult add = Zori({"project", "add-member", "carol", "--project", shared}, "bob");
  EXPECT_EQ(add.status, 1);
  EXPECT_NE(add.out.find("admin role"), std::string::npos) << add.out;
  EXPECT_EQ(Zori({"project", "delete", shared}, "bob").status, 1);
  // Only bob's role changes here, and the add-member that was refused above then succeeds.
  EXPECT_EQ(Zori({"project", "update-member", bob_id, "admin"}).status, 0);
  EXPECT_EQ(Zori({"project", "add-member", "carol", "--project", shared}, "bob").status, 0);
  RunResult make_owner =
      Zori({"project", "update-member", "carol", "owner", "--project", shared}, "bob");
  EXPECT_EQ(make_owner.status, 1);
  EXPECT_NE(make_owner.out.find("only an owner"), std::string::npos) << make_owner.out;
  // Alice is an owner, so this refusal comes from the role's name and not from her rights.
  EXPECT_EQ(Zori({"project", "update-member", bob_id, "boss"}).status, 1) << "unknown role";

  // The last owner stays.
  std::string alice_id = CredsField("user_id");
  // Alice is the sole owner, so demoting her and removing her would both leave the project with
  // none.
  RunResult demote = Zori({"project", "update-member", alice_id, "member"});
  EXPECT_EQ(demote.status, 1);
  EXPECT_NE(demote.out.find("at least one owner"), std::string::npos) << demote.out;
  EXPECT_EQ(Zori({"project", "remove-member", alice_id}).status, 1);

  // Removed members lose access.
  EXPECT_EQ(Zori({"project", "remove-member", bob_id}).status, 0);
  EXPECT_EQ(Zori({"kv", "get", "k", "--project", shared}, "bob").status, 1);
  // Alice still reads the value bob set, so his failure above comes from lost access and not from
  // a missing key.
  EXPECT_EQ(Zori({"kv", "get", "k"}).out, "v\n");
}

}  // namespace
}  // namespace zori::testing
