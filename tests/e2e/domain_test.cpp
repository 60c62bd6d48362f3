/*
 * Runs the domain subcommands against a test server and checks the request bodies, the printed
 * answers and the exit status. Create and update share one table row type, BodyCase, and a similar
 * loop: clear the server, register the reply, append the case's flags to the base command, run it
 * and compare the raw body. Login has to come first, because it supplies the proj1 segment in the
 * routes and the key that Signed checks against. List prints a table and reports failures on
 * stderr, while create, update, verify and delete print the server's JSON on stdout, or Done.
 * after a 204.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class DomainTest : public E2eTest {};

// One row of the create and update tables. name labels a failure, flags follow the base command,
// and body is the exact JSON text expected, with keys in alphabetical order.
struct BodyCase {
  const char* name;
  std::vector<std::string> flags;
  std::string body;
};

// The type picks which single target flag is read: service, path or tunnel. With --type file, the
// --service web flag is dropped. The type text itself is passed on unchecked, so Service with a
// capital matches no target and goes out alone, as does tunnel without its flag.
TEST_F(DomainTest, CreateSendsOnlyTheTargetOfTheExactType) {
  client::Credentials creds = Login();
  const BodyCase cases[] = {
      {"service",
       {"--type", "service", "--service", "web"},
       R"({"subdomain":"shop","target_service":"web","target_type":"service"})"},
      {"file ignores --service",
       {"--type", "file", "--path", "/site", "--service", "web"},
       R"({"subdomain":"shop","target_path":"/site","target_type":"file"})"},
      {"tunnel",
       {"--type", "tunnel", "--tunnel", "dev"},
       R"({"subdomain":"shop","target_tunnel":"dev","target_type":"tunnel"})"},
      {"tunnel without --tunnel",
       {"--type", "tunnel"},
       R"({"subdomain":"shop","target_type":"tunnel"})"},
      {"type is case-sensitive",
       {"--type", "Service", "--service", "web"},
       R"({"subdomain":"shop","target_type":"Service"})"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the requests of earlier cases would still be recorded when Single is called.
    platform_.Clear();
    platform_.On("POST", "/projects/proj1/domains",
                 Reply::Json(201, R"({"url":"https://shop.example","id":"d1"})"));
    std::vector<std::string> args{"domain", "create", "shop"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The reply has url before id, but the printed JSON has its keys sorted.
    EXPECT_EQ(r.out, "{\n  \"id\": \"d1\",\n  \"url\": \"https://shop.example\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.raw_query, "");
    EXPECT_TRUE(Signed(req, "/projects/proj1/domains", creds.PublicKey));
  }
}

TEST_F(DomainTest, CreateRequiresType) {
  Login();
  RunResult r = Run({"domain", "create", "shop", "--service", "web"});
  EXPECT_EQ(r.status, 1);
  // Only the start of the message is fixed, so text printed after the first line does not matter
  // here.
  EXPECT_TRUE(r.err.starts_with("Error: required flag(s) \"type\" not set\n")) << r.err;
  EXPECT_EQ(platform_.count(), 0u);
}

// Unlike create, update does not filter targets by type: the last case sends service, path and
// tunnel together under type file, and a tunnel may be sent without a type. An empty
// --custom-domain is a real change and goes out as an empty string.
TEST_F(DomainTest, UpdateSendsWhatWasAskedFor) {
  Login();
  const BodyCase cases[] = {
      {"empty custom domain removes it", {"--custom-domain", ""}, R"({"custom_domain":""})"},
      {"tunnel without type", {"--tunnel", "dev"}, R"({"target_tunnel":"dev"})"},
      {"all of them",
       {"--type", "file", "--service", "s", "--path", "/p", "--tunnel", "t", "--custom-domain",
        "shop.example.org"},
       R"({"custom_domain":"shop.example.org","target_path":"/p","target_service":"s",)"
       R"("target_tunnel":"t","target_type":"file"})"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    platform_.On("PATCH", "/projects/proj1/domains/d1", Reply::Json(200, R"({"id":"d1"})"));
    std::vector<std::string> args{"domain", "update", "d1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"id\": \"d1\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, "PATCH");
    EXPECT_EQ(req.body, c.body);
  }
}

// An empty --service counts as not given, in contrast to an empty --custom-domain, so both runs
// have nothing to send. That is reported on stderr with exit status 0.
TEST_F(DomainTest, UpdateWithNothingToChangeSendsNothing) {
  Login();
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"--service", ""}}) {
    std::vector<std::string> args{"domain", "update", "d1"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Nothing to update.\n");
  }
  EXPECT_EQ(platform_.count(), 0u);
}

// The exit status follows the HTTP status and not the content: verify exits 0 on a 200 reply that
// says verified is false, whereas delete exits 1 on a 409.
TEST_F(DomainTest, VerifyAndDeletePrintTheAnswer) {
  client::Credentials creds = Login();
  platform_.On("POST", "/projects/proj1/domains/d1/verify",
               Reply::Json(200, R"({"verified":false,"expected_cname":"x.example"})"));
  platform_.On("DELETE", "/projects/proj1/domains/d1", Reply{204, "", {}});
  RunResult r = Run({"domain", "verify", "d1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"expected_cname\": \"x.example\",\n  \"verified\": false\n}\n");
  // Read before the delete below, which adds a second recorded request.
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, "");
  EXPECT_TRUE(Signed(req, "/projects/proj1/domains/d1/verify", creds.PublicKey));

  r = Run({"domain", "delete", "d1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");

  platform_.On("DELETE", "/projects/proj1/domains/d2", Reply::Json(409, R"({"error":"busy"})"));
  r = Run({"domain", "delete", "d2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"busy\"\n}\n");
}

// An empty string and a missing field look different in the table: custom_domain is blank, while
// target_service is <nil>. The boolean prints as false without rewriting. The reply's id and
// target_tunnel have no column, so they do not appear, and the extra argument is ignored.
TEST_F(DomainTest, ListPrintsATable) {
  Login();
  platform_.On("GET", "/projects/proj1/domains",
               Reply::Json(200, R"([{"id":"d1","subdomain":"shop","url":"https://s.example",)"
                                R"("custom_domain":"","custom_domain_verified":false,)"
                                R"("target_type":"tunnel","target_tunnel":"dev",)"
                                R"("created_at":"2024"}])"));
  RunResult r = Run({"domain", "list", "extra"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "SUBDOMAIN  URL                CUSTOM_DOMAIN  CUSTOM_DOMAIN_VERIFIED  TARGET_TYPE  "
            "TARGET_SERVICE  TARGET_PATH  CREATED_AT\n"
            "---------  -----------------  -------------  ----------------------  -----------  "
            "--------------  -----------  ----------\n"
            "shop       https://s.example                 false                   tunnel       "
            "<nil>           <nil>        2024      \n");

  // Replaces the table reply on the same route. The plain text body follows the status on stderr,
  // and stdout stays empty.
  platform_.On("GET", "/projects/proj1/domains", Reply::Text(500, "down"));
  r = Run({"domain", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 500: down\n");
}

// A missing project does not stop the request, and an empty array in the reply prints (no results)
// with exit status 0.
TEST_F(DomainTest, WithoutAProjectTheRequestGoesOutWithAnEmptySegment) {
  Login("alice", "");
  platform_.On("GET", "/projects//domains", Reply::Json(200, "[]"));
  RunResult r = Run({"domain", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(no results)\n");
  EXPECT_EQ(platform_.Single().path, "/projects//domains");
}

}  // namespace
}  // namespace zori::testing
