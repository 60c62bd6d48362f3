#include "support/e2e.h"

namespace zori::testing {
namespace {

class AuditTest : public E2eTest {};

TEST_F(AuditTest, ListSendsLimitAlwaysAndFiltersOnlyWhenGiven) {
  client::Credentials creds = Login();
  platform_.On("GET", "/projects/proj1/audit", Reply::Json(200, R"({"entries":[]})"));
  struct Case {
    std::vector<std::string> flags;
    std::string query;
  };
  const std::vector<Case> cases = {
      {{}, "limit=50"},
      {{"-n", "0"}, "limit=0"},
      {{"--limit=-3"}, "limit=-3"},
      {{"--search", "deploy web", "--actor", "bob"}, "actor=bob&limit=50&search=deploy+web"},
      {{"-s", "x&y", "--operation", "create_service", "--resource-type", "domain", "-n", "5"},
       "limit=5&operation=create_service&resource_type=domain&search=x%26y"},
      {{"--search", "", "--actor", ""}, "limit=50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    platform_.Clear();
    std::vector<std::string> args = {"audit", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/projects/proj1/audit");
    EXPECT_EQ(req.raw_query, c.query);
    EXPECT_EQ(req.body, "");
    EXPECT_TRUE(Signed(req, "/projects/proj1/audit", creds.PublicKey));
  }
}

TEST_F(AuditTest, ListPrintsObjectEntriesAsATable) {
  Login();
  platform_.On("GET", "/projects/proj1/audit",
               Reply::Json(200, R"({"entries":[)"
                                R"({"created_at":"2024-05-01T10:00:00Z","actor_name":"alice",)"
                                R"("operation":"create_service","resource":"web","detail":null},)"
                                R"("junk",3,)"
                                R"({"actor_name":"bob","operation":"delete","resource":"db",)"
                                R"("detail":{"rows":2},"extra":1}]})"));
  RunResult r = Run({"audit", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "CREATED_AT            ACTOR_NAME  OPERATION       RESOURCE  DETAIL     \n"
            "--------------------  ----------  --------------  --------  -----------\n"
            "2024-05-01T10:00:00Z  alice       create_service  web       <nil>      \n"
            "<nil>                 bob         delete          db        map[rows:2]\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AuditTest, ListWithoutEntriesSaysSo) {
  Login();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "(no audit logs)\n"},
      {R"({"entries":[]})", "(no audit logs)\n"},
      {R"({"entries":{"a":1}})", "(no audit logs)\n"},
      {R"({"entries":null})", "(no audit logs)\n"},
      {"not json", "(no audit logs)\n"},
      {R"([{"created_at":"x"}])", "(no audit logs)\n"},
      // Entries that are all plain values are rows of nothing, not no logs.
      {R"({"entries":[1,"x",null]})", "(no results)\n"},
  };
  for (const auto& [body, out] : cases) {
    SCOPED_TRACE(body);
    platform_.On("GET", "/projects/proj1/audit", Reply::Json(200, body));
    RunResult r = Run({"audit", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }
}

TEST_F(AuditTest, ProjectComesFromTheFlagOrGoesEmpty) {
  Login();
  platform_.Default([](const RecordedRequest&) { return Reply::Json(200, "{}"); });
  RunResult r = Run({"--project", "other", "audit", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().path, "/projects/other/audit");

  // No project anywhere: the platform gets the empty segment and answers.
  platform_.Clear();
  Login("alice", "");
  platform_.On("GET", "/projects//audit", Reply::Json(404, R"({"error":"no project"})"));
  r = Run({"audit", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 404: {\"error\":\"no project\"}\n");
  EXPECT_EQ(platform_.Single().path, "/projects//audit");
}

TEST_F(AuditTest, ListRefusesArgumentsAndBadLimitsBeforeSending) {
  Login();
  RunResult r = Run({"audit", "list", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: unknown command \"extra\" for \"zori audit list\"\nUsage:", 0), 0u)
      << r.err;

  r = Run({"audit", "list", "-n", "ten"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: invalid argument \"ten\" for \"-n, --limit\" flag: ", 0), 0u)
      << r.err;
  EXPECT_EQ(platform_.count(), 0u);
}

}  // namespace
}  // namespace zori::testing
