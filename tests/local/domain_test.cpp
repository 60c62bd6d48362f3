// Domain mappings against the real local platform: targets of one kind,
// names unique across the platform, and custom domains that stay
// unverified because nothing here looks at public DNS. What the mappings
// serve is in run_here_test.cpp.

#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

class DomainTest : public LocalTest {
 protected:
  // Alice is registered under the default profile, so commands that name no profile act as her.
  void SetUp() override { Register("alice"); }
};

TEST_F(DomainTest, MappingIsStoredChangedAndItsCustomDomainNeverFakedVerified) {
  output::Value created = Json(
      {"domain", "create", "shop", "--type", "service", "--service", "api", "--path", "/ignored"});
  std::string id = created.GetString("id");
  EXPECT_EQ(created.GetString("subdomain"), "shop");
  EXPECT_EQ(created.GetString("target_type"), "service");
  EXPECT_EQ(created.GetString("target_service"), "api");
  // Creation drops a field of another target kind: a service has no path, so /ignored is not
  // stored. An update is stricter and refuses such a field, as the --tunnel case in
  // BadMappingsAreRefusedWithTheReason shows.
  EXPECT_TRUE(created["target_path"].is_null());
  EXPECT_EQ(created.GetString("custom_domain"), "");
  EXPECT_EQ(created["custom_domain_verified"], output::Value(false));
  EXPECT_EQ(created.GetString("status"), "served_locally");
  EXPECT_EQ(created.GetString("url"), "http://shop.localhost:" + server_->port() + "/");

  // The name is stored in lower case, and the TXT record's name is built from that form.
  output::Value custom = Json({"domain", "update", id, "--custom-domain", "Shop.Example.COM"});
  EXPECT_EQ(custom.GetString("custom_domain"), "shop.example.com");
  const output::Value& record = custom["verification"]["records"].as_array().at(0);
  EXPECT_EQ(record.GetString("type"), "TXT");
  EXPECT_EQ(record.GetString("name"), "_zori-verification.shop.example.com");
  std::string proof = record.GetString("value");
  EXPECT_TRUE(proof.starts_with("zori-verification=zv_")) << proof;

  // The mapping must still be known after a restart, or verify would not find it.
  Restart();
  // Verifying does not fail: it notes the time in checked_at and stays pending, with a message
  // that says why.
  output::Value verified = Json({"domain", "verify", id});
  EXPECT_EQ(verified["custom_domain_verified"], output::Value(false));
  EXPECT_EQ(verified["verification"].GetString("status"), "pending");
  EXPECT_NE(verified["verification"].GetString("message").find("DNS is not checked"),
            std::string::npos);
  EXPECT_TRUE(verified["verification"]["checked_at"].is_string());
  // The same domain keeps its proof; the target changes kind as a whole.
  output::Value file = Json({"domain", "update", id, "--type", "file", "--path", "site/"});
  EXPECT_EQ(file.GetString("target_path"), "/site/");
  EXPECT_TRUE(file["target_service"].is_null());
  EXPECT_EQ(file["verification"]["records"].as_array().at(0).GetString("value"), proof);

  RunResult list = Ok({"domain", "list"});
  EXPECT_EQ(TableHeader(list.out),
            "SUBDOMAIN URL CUSTOM_DOMAIN CUSTOM_DOMAIN_VERIFIED TARGET_TYPE TARGET_SERVICE "
            "TARGET_PATH CREATED_AT")
      << list.out;
  EXPECT_NE(SqueezeTable(list.out).find("\nshop http://shop.localhost:" + server_->port() +
                                        "/ shop.example.com false file <nil> /site/ "),
            std::string::npos)
      << list.out;

  // An empty custom domain removes it, and with it anything to verify.
  output::Value removed = Json({"domain", "update", id, "--custom-domain", ""});
  EXPECT_EQ(removed.GetString("custom_domain"), "");
  EXPECT_TRUE(removed["verification"].is_null());
  Refused({"domain", "verify", id}, "has no custom domain to verify");

  EXPECT_EQ(Json({"domain", "delete", id})["deleted"], output::Value(true));
  Refused({"domain", "delete", id}, "domain not found: " + id);
  EXPECT_EQ(Ok({"domain", "list"}).out, "(no results)\n");
  // The audit entry outlives the mapping, which is deleted by now.
  EXPECT_NE(Ok({"audit", "list"}).out.find("verify_domain"), std::string::npos);
}

TEST_F(DomainTest, NamesAreUniqueAcrossThePlatformAndMappingsPrivateToTheirProject) {
  std::string id =
      Json({"domain", "create", "app", "--type", "tunnel", "--tunnel", "dev"}).GetString("id");
  Json({"domain", "update", id, "--custom-domain", "app.example.org"});
  // Alice's project id, taken so that bob can name it outright below.
  std::string project = CredsField("default_project_id");

  Register("bob", "bob");
  Refused({"domain", "create", "app", "--type", "tunnel", "--tunnel", "t"},
          "subdomain already taken: app", "bob");
  // Bob needs a mapping of his own, so that the clash of custom domains is what the update is
  // refused for.
  std::string bobs =
      Json({"domain", "create", "bob", "--type", "tunnel", "--tunnel", "t"}, "bob").GetString("id");
  // Custom domains are compared in lower case: APP.example.org clashes with alice's
  // app.example.org, and the error gives the lower-case form.
  Refused({"domain", "update", bobs, "--custom-domain", "APP.example.org"},
          "custom domain already in use: app.example.org", "bob");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"domain", "verify", id, "--project", project},
           {"domain", "delete", id, "--project", project},
           {"domain", "list", "--project", project},
       }) {
    // Bob is told that the project is not found, not that it is closed to him, so the answer does
    // not confirm that it exists.
    Refused(args, "project not found", "bob");
  }
  // Without --project the id is looked up in bob's own project, so this time the mapping is what
  // is missing.
  Refused({"domain", "delete", id}, "domain not found", "bob");
  EXPECT_EQ(Ok({"domain", "list"}).out.find("bob"), std::string::npos);
}

TEST_F(DomainTest, BadMappingsAreRefusedWithTheReason) {
  // The update cases below work on this mapping. It must be of type file: one expected error names
  // that type, and --type service must find no service to fall back on.
  std::string id =
      Json({"domain", "create", "ok", "--type", "file", "--path", "/"}).GetString("id");
  // Each entry pairs arguments with a part of the expected error. The name x can be used again and
  // again because no refused create may claim it.
  for (const auto& [args, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"domain", "create", "x", "--type", "Service", "--service", "api"},
            "target_type must be service, file or tunnel"},
           {{"domain", "create", "x", "--type", "service"}, "target_service is required"},
           {{"domain", "create", "Bad_Name", "--type", "tunnel", "--tunnel", "t"},
            "subdomains are 1 to 63 lowercase letters"},
           {{"domain", "create", "a.b", "--type", "tunnel", "--tunnel", "t"}, "subdomains are"},
           // Its host is the dashboard's origin.
           {{"domain", "create", "dashboard", "--type", "file", "--path", "/"},
            "subdomain dashboard is reserved"},
           {{"domain", "create", "x", "--type", "file", "--path", "a/../b"}, "target_path"},
           {{"domain", "create", "x", "--type", "tunnel", "--tunnel", "a b"},
            "target_tunnel must be"},
           {{"domain", "update", id, "--tunnel", "t"},
            "target_tunnel does not apply: the mapping's target type is file"},
           {{"domain", "update", id, "--custom-domain", "localhost"}, "invalid custom domain"},
           {{"domain", "update", id, "--custom-domain", "10.0.0.1"}, "invalid custom domain"},
           {{"domain", "update", id, "--custom-domain", "a..example.com"}, "invalid custom domain"},
           {{"domain", "update", id, "--type", "service"}, "target_service is required"},
           {{"domain", "update", "dom_0000", "--path", "/x"}, "domain not found: dom_0000"},
       }) {
    Refused(args, text);
  }
  RunResult list = Ok({"domain", "list"});
  // Header, rule and the one row for ok make three lines; a fourth would mean that a refused
  // create was stored.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 3) << list.out;
  // The empty custom domain vanishes when the table is squeezed, so false follows the URL
  // directly.
  EXPECT_NE(SqueezeTable(list.out).find("\nok http://ok.localhost:" + server_->port() +
                                        "/ false file <nil> / "),
            std::string::npos)
      << list.out;
}

}  // namespace
}  // namespace zori::testing
