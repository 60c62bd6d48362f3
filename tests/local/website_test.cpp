// Websites against the real local platform: kept by name, honest that
// nothing publishes or edits them on this machine.

#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

// Takes website records through create, list, get and delete on the command line, and checks what
// is refused, both for bad input and for another user. Each test starts with alice registered and
// works in her default project. `Json` and `Zori` run commands whose result is examined, while
// `Refused` names the error that a command must give.
class WebsiteTest : public LocalTest {
 protected:
  void SetUp() override { Register("alice"); }
};

TEST_F(WebsiteTest, WebsiteIsKeptButNotPublishedLocally) {
  // The `<&>` in the description shows that these characters come back unchanged and not escaped.
  output::Value created = Json({"website", "create", "blog", "Notes <&> thoughts"});
  EXPECT_EQ(created.GetString("name"), "blog");
  EXPECT_EQ(created.GetString("description"), "Notes <&> thoughts");
  EXPECT_EQ(created.GetString("status"), "not_published_locally");
  EXPECT_EQ(created.GetString("url"), "");
  EXPECT_NE(created.GetString("message").find("does not build or host"), std::string::npos);
  Json({"website", "create", "about", ""});

  // All that follows reads from a restarted server, so the records and their creation times must
  // have been stored.
  Restart();
  RunResult list = Zori({"website", "list", "ignored", "words"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(TableHeader(list.out), "NAME URL STATUS DESCRIPTION CREATED_AT");
  // `about` was made after `blog` but is listed before it, so the order is by name and not by
  // creation.
  EXPECT_LT(list.out.find("about"), list.out.find("blog")) << list.out;
  EXPECT_EQ(Json({"website", "get", "blog"}).GetString("created_at"),
            created.GetString("created_at"));

  // No editor runs here: no link rather than one that leads nowhere.
  RunResult link = Zori({"website", "edit-link", "blog"});
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.out, "");
  EXPECT_NE(link.err.find("edit links are not available on zori-local"), std::string::npos)
      << link.err;
  // An unknown name gets its own error and not the general one about edit links, so the website is
  // looked up first.
  Refused({"website", "edit-link", "nosuch"}, "website not found: nosuch");

  RunResult deleted = Zori({"website", "delete", "blog"});
  EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_EQ(deleted.out, "Website deleted\n");
  Refused({"website", "get", "blog"}, "website not found: blog");
  // A second delete is an error, not a silent success.
  Refused({"website", "delete", "blog"}, "website not found: blog");
  RunResult audit = Zori({"audit", "list", "--resource-type", "website"});
  EXPECT_NE(audit.out.find("delete_website"), std::string::npos) << audit.out;
}

TEST_F(WebsiteTest, BadOrForeignWebsitesAreRefused) {
  Json({"website", "create", "site", "mine"});
  Refused({"website", "create", "site", "again"}, "website already exists: site");
  Refused({"website", "create", "My Site", "x"}, "website names are 1 to 63 lowercase letters");
  Refused({"website", "create", "site-", "x"}, "website names are");
  Refused({"website", "create", "big", std::string(2001, 'x')}, "description must be");

  std::string project = CredsField("default_project_id");
  Register("bob", "bob");
  Refused({"website", "get", "site", "--project", project}, "project not found", "bob");
  Refused({"website", "delete", "site", "--project", project}, "project not found", "bob");
  // Without `--project` the command looks in bob's own project, so here it is the website that is
  // missing, not the project.
  Refused({"website", "get", "site"}, "website not found", "bob");
  // Still `mine`: neither the refused second create nor bob's refused delete has touched the
  // record.
  EXPECT_EQ(Json({"website", "get", "site"}).GetString("description"), "mine");
}

}  // namespace
}  // namespace zori::testing
