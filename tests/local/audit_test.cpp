/*
 * Checks that changes made through the command line land in the project's audit log, and that its
 * filters and access rules hold. alice and bob both change alice's project, and the later counts
 * rest on exactly those commands. A listing has a header and a rule, so n entries make n + 2
 * lines.
 */
#include "local/local_platform.h"

namespace zori::testing {
namespace {

class LocalAuditTest : public LocalTest {};

TEST_F(LocalAuditTest, RecordsChangesWithTheirActorNewestFirst) {
  Register("alice");
  Register("bob", "bob");
  ASSERT_EQ(Zori({"project", "add-member", "bob"}).status, 0);
  std::string project = CredsField("active_project_id");
  // Without --project bob's write would go to his own project and log.
  ASSERT_EQ(Zori({"kv", "set", "k", "v", "--project", project}, "bob").status, 0);
  ASSERT_EQ(Zori({"db", "execute", "CREATE TABLE t (x)"}).status, 0);
  ASSERT_EQ(Zori({"kv", "get", "k"}).status, 0);  // reads are not changes

  RunResult all = Zori({"audit", "list"});
  ASSERT_EQ(all.status, 0) << all.err;
  std::vector<std::string> operations;
  for (std::string op : {"execute_sql", "set_kv", "add_member", "create_project"}) {
    size_t at = all.out.find(op);
    EXPECT_NE(at, std::string::npos) << op << "\n" << all.out;
    operations.push_back(op);
  }
  EXPECT_LT(all.out.find("execute_sql"), all.out.find("create_project"));
  // Four changes make six lines; the kv get adds none.
  EXPECT_EQ(CountOf(all.out, "\n"), 2 + 4) << all.out;

  RunResult by_bob = Zori({"audit", "list", "--actor", "bob"});
  EXPECT_EQ(CountOf(by_bob.out, "\n"), 3) << by_bob.out;
  EXPECT_NE(by_bob.out.find("set_kv"), std::string::npos);
  EXPECT_EQ(CountOf(Zori({"audit", "list", "--operation", "add_member"}).out, "\n"), 3);
  EXPECT_EQ(CountOf(Zori({"audit", "list", "--search", "CREATE TABLE"}).out, "\n"), 3);
  EXPECT_EQ(CountOf(Zori({"audit", "list", "--resource-type", "kv"}).out, "\n"), 3);
  EXPECT_EQ(CountOf(Zori({"audit", "list", "-n", "1"}).out, "\n"), 3);
  // The percent signs must be taken literally; as SQL LIKE wildcards they would match every entry.
  EXPECT_EQ(Zori({"audit", "list", "--search", "%%"}).out, "(no audit logs)\n");

  // Another project's log is not ours to read.
  RunResult other = Zori({"audit", "list", "--project", project}, "");
  // The empty profile is alice, reading her own project.
  EXPECT_EQ(other.status, 0);
  RunResult outsider = Zori({"audit", "list", "--project", CredsField("active_project_id", "bob")});
  EXPECT_EQ(outsider.status, 1);
}

}  // namespace
}  // namespace zori::testing
