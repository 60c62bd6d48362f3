/*
 * Runs the project subcommands against a scripted platform and checks the request that arrived,
 * the text printed and the active project stored on disk. Replies are set on platform_ by method
 * and path before Run, and the recorded requests are read back after it. Login stores the
 * credentials and active project that a command starts from, while tests without it set
 * ZORI_BASE_URL to have credentials but no project. Single is used where one request has been made
 * since the start or the last Clear, so a loop has to clear between cases.
 */
#include <sys/stat.h>

#include "support/e2e.h"

namespace zori::testing {
namespace {

class ProjectTest : public E2eTest {
 protected:
  // Reads the stored file directly, so a command that reports a switch without saving it is
  // caught. A file that does not parse yields a marker that matches no expected id, so the
  // comparison fails with a clear message.
  std::string StoredActiveProject(const std::string& profile = "") {
    auto creds = client::ParseCredentials(ReadTextFile(CredsFile(profile)));
    return creds ? creds->ActiveProjectID : "<unreadable>";
  }
};

// The default project is p1, while the listing test makes p22 active, so a mark placed by
// is_default would land on the wrong row. The last entry lacks every field but its name, to show
// how gaps are printed.
const char* kProjects =
    R"([{"id":"p1","name":"web","slug":"web","is_default":true,"service_count":2},)"
    R"({"id":"p22","name":"api","slug":"api-x","is_default":false,"service_count":0},)"
    R"({"name":"no-id"}])";

TEST_F(ProjectTest, ListMarksTheActiveProject) {
  Login("alice", "p22");
  platform_.On("GET", "/projects", Reply::Json(200, kProjects));
  RunResult r = Run({"project", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each column is as wide as its longest cell or heading: ID is 5 wide because of "<nil>", not 3
  // for "p22". The last column is padded too, hence the trailing spaces.
  EXPECT_EQ(r.out,
            "ACTIVE  ID     NAME   SLUG   IS_DEFAULT  SERVICE_COUNT\n"
            "------  -----  -----  -----  ----------  -------------\n"
            "        p1     web    web    true        2            \n"
            "*       p22    api    api-x  false       0            \n"
            "        <nil>  no-id  <nil>  <nil>       <nil>        \n");
  EXPECT_EQ(platform_.Single().target, "/projects");
}

TEST_F(ProjectTest, ListWithoutActiveProjectMarksNoRow) {
  // An empty active id must not match rows that lack a text id.
  env_["ZORI_BASE_URL"] = platform_.base_url();
  platform_.On("GET", "/projects", Reply::Json(200, R"([{"name":"a"},{"id":7,"name":"b"}])"));
  RunResult r = Run({"project", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ACTIVE  ID     NAME  SLUG   IS_DEFAULT  SERVICE_COUNT\n"
            "------  -----  ----  -----  ----------  -------------\n"
            "        <nil>  a     <nil>  <nil>       <nil>        \n"
            "        7      b     <nil>  <nil>       <nil>        \n");
}

// With status 200, a body that does not parse is treated like an empty list and the command still
// succeeds.
TEST_F(ProjectTest, ListEmptyOrUnparsableAnswerPrintsNoResults) {
  Login();
  for (const char* body : {"[]", "not json"}) {
    SCOPED_TRACE(body);
    platform_.On("GET", "/projects", Reply::Json(200, body));
    RunResult r = Run({"project", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(no results)\n");
  }
}

// The list command reports an error status on standard error with the body as received, whereas
// project get prints the error body to standard output.
TEST_F(ProjectTest, ListErrorStatusGoesToStderr) {
  Login();
  platform_.On("GET", "/projects", Reply::Json(500, R"({"error":"boom"})"));
  RunResult r = Run({"project", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 500: {\"error\":\"boom\"}\n");
}

TEST_F(ProjectTest, CreateWithUseSwitchesAndPrintsTheAnswer) {
  // The credentials from before the run supply the key for checking the signature and the values
  // that must survive the switch.
  client::Credentials before = Login("alice", "p0");
  platform_.On("POST", "/projects", Reply::Json(201, R"({"name":"web","id":"p1"})"));
  RunResult r = Run({"project", "create", "web", "-d", "a <site>", "--use"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The switch is reported before the answer, and the answer is printed again with sorted keys:
  // the platform sent name first, but id is shown first.
  EXPECT_EQ(r.out,
            "Switched active project to p1\n"
            "{\n  \"id\": \"p1\",\n  \"name\": \"web\"\n}\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, R"({"description":"a \u003csite\u003e","name":"web"})");
  EXPECT_TRUE(Signed(req, "/projects", before.PublicKey));

  auto after = client::ParseCredentials(ReadTextFile(CredsFile()));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->ActiveProjectID, "p1");
  // Everything else is written back as it was.
  EXPECT_EQ(after->DefaultProjectID, "p0");
  EXPECT_EQ(after->PrivateKey, before.PrivateKey);
  EXPECT_EQ(after->Username, before.Username);
  EXPECT_EQ(after->BaseURL, before.BaseURL);
}

// Only a text id can become the active project. The number 5 and the non-JSON answer both leave p0
// stored, and the command still succeeds because the project was created.
TEST_F(ProjectTest, CreateWithoutTextIdChangesNothing) {
  Login("alice", "p0");
  for (const char* answer : {R"({"id":5})", "created"}) {
    SCOPED_TRACE(answer);
    platform_.On("POST", "/projects", Reply::Json(200, answer));
    RunResult r = Run({"project", "create", "web", "--use"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(answer) == "created" ? "created\n" : "{\n  \"id\": 5\n}\n");
    EXPECT_EQ(StoredActiveProject(), "p0");
  }
  // Two runs have been recorded, so the first is picked by index. Without -d the description is
  // left out altogether, not sent as an empty string.
  EXPECT_EQ(platform_.requests()[0].body, R"({"name":"web"})");
}

TEST_F(ProjectTest, CreateWithUseReportsAFailedSwitch) {
  // The credentials path is a directory: loading falls back to the
  // environment, and saving cannot replace it.
  env_["ZORI_BASE_URL"] = platform_.base_url();
  ::mkdir((home_ / ".zori").c_str(), 0700);
  ::mkdir(CredsFile().c_str(), 0700);
  platform_.On("POST", "/projects", Reply::Json(200, R"({"id":"p1"})"));
  RunResult r = Run({"project", "create", "web", "--use"});
  // The project already exists on the platform when saving fails, so its answer is still printed,
  // while the status and the error text tell that the switch is left to do.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"id\": \"p1\"\n}\n");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. The
  // system's reason in the middle of the message is not compared.
  EXPECT_EQ(r.err.rfind("created project p1, but could not make it the active project: ", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("; run: zori project use p1\n"), std::string::npos) << r.err;
}

TEST_F(ProjectTest, CreateErrorStatusGoesToStderr) {
  Login();
  platform_.On("POST", "/projects", Reply::Json(409, R"({"error":"exists"})"));
  RunResult r = Run({"project", "create", "web", "--use"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 409: {\"error\":\"exists\"}\n");
  // The refused creation must stop before the switch, leaving the project that Login stores when
  // none is given.
  EXPECT_EQ(StoredActiveProject(), "proj1");
}

TEST_F(ProjectTest, UseStoresTheProjectWithoutAskingThePlatform) {
  Login("alice", "proj1", "work");
  env_["ZORI_PROFILE"] = "work";
  RunResult r = Run({"project", "use", "p9"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Active project: p9\n");
  // The id is stored unchecked, so p9 need not exist on the platform.
  EXPECT_EQ(platform_.count(), 0u);
  EXPECT_EQ(StoredActiveProject("work"), "p9");
  // The switch belongs to the work profile and must not create a default file on the side.
  EXPECT_FALSE(FileExists(CredsFile()));

  // A later command has to build its path from the stored id. Since use sent nothing, this is the
  // only recorded request.
  platform_.On("GET", "/projects/p9/kv/k", Reply::Json(200, R"({"value":"v"})"));
  r = Run({"kv", "get", "k"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().path, "/projects/p9/kv/k");
}

// Credentials that came from the environment are written out together with the project id, so the
// server address ends up in the new file. The mode must be 0600 because credentials include a
// private key.
TEST_F(ProjectTest, UseWithEnvironmentCredentialsCreatesTheFile) {
  env_["ZORI_BASE_URL"] = platform_.base_url();
  RunResult r = Run({"project", "use", "p9"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto stored = client::ParseCredentials(ReadTextFile(CredsFile()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ActiveProjectID, "p9");
  EXPECT_EQ(stored->BaseURL, platform_.base_url());
  EXPECT_EQ(FileMode(CredsFile()), 0600);
}

TEST_F(ProjectTest, UseWithoutCredentialsFails) {
  RunResult r = Run({"project", "use", "p9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no credentials found; run: zori auth register --profile <name>\n");
}

TEST_F(ProjectTest, GetUsesProjectFlagOverActiveProject) {
  Login("alice", "p1");
  // The stored project is p1 but only p2 has a scripted reply, so the flag must decide the path.
  platform_.On("GET", "/projects/p2", Reply::Json(200, R"({"name":"b","id":"p2"})"));
  RunResult r = Run({"project", "get", "--project", "p2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"p2\",\n  \"name\": \"b\"\n}\n");
}

TEST_F(ProjectTest, ProjectScopedCommandsNeedAProject) {
  // The address alone is enough for credentials, so the failure comes from the missing project and
  // not from a missing login.
  env_["ZORI_BASE_URL"] = platform_.base_url();
  const std::vector<std::vector<std::string>> commands = {
      {"project", "get"},
      {"project", "update", "--name", "x"},
      {"project", "members"},
      {"project", "add-member", "bob"},
      {"project", "update-member", "u1", "admin"},
      {"project", "remove-member", "u1"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no active project; use --project <id> or run: zori project use <id>\n");
  }
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(ProjectTest, ProjectFlagOnlyOnProjectScopedSubcommands) {
  Login();
  for (const char* sub : {"list", "use", "delete", "create"}) {
    SCOPED_TRACE(sub);
    std::vector<std::string> args = {"project", sub, "--project", "p2"};
    // The other subcommands get the argument they need, which leaves the flag as the only thing to
    // complain about.
    if (std::string(sub) != "list") args.push_back("x");
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: unknown flag: --project\n", 0), 0u) << r.err;
  }
  EXPECT_EQ(platform_.count(), 0u);
}

// One command line and the request it must produce. An empty body means that none is sent, and
// then there must be no Content-Type header; "{}" counts as a body.
struct CallCase {
  std::vector<std::string> args;
  std::string method;
  std::string target;
  std::string body;
};

TEST_F(ProjectTest, JsonCommandsSendTheirCallAndPrintTheAnswer) {
  Login("alice", "p1");
  // An update without flags still sends "{}", and with flags only the given fields. A new member
  // gets the role "member" unless --role says otherwise, and --project replaces p1 in the path.
  const std::vector<CallCase> cases = {
      {{"project", "update"}, "PUT", "/projects/p1", "{}"},
      {{"project", "update", "--name", "n", "-d", "d"},
       "PUT",
       "/projects/p1",
       R"({"description":"d","name":"n"})"},
      {{"project", "update", "--project", "p2", "--name", "n"},
       "PUT",
       "/projects/p2",
       R"({"name":"n"})"},
      {{"project", "delete", "p3"}, "DELETE", "/projects/p3", ""},
      {{"project", "add-member", "bob"},
       "POST",
       "/projects/p1/members",
       R"({"role":"member","username":"bob"})"},
      {{"project", "add-member", "bob", "--role", "owner"},
       "POST",
       "/projects/p1/members",
       R"({"role":"owner","username":"bob"})"},
      {{"project", "update-member", "u7", "admin"},
       "PUT",
       "/projects/p1/members/u7",
       R"({"role":"admin"})"},
      {{"project", "remove-member", "u7"}, "DELETE", "/projects/p1/members/u7", ""},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.target + " " + c.body);
    platform_.Clear();
    platform_.Default([](const RecordedRequest&) { return Reply::Json(200, R"({"ok":true})"); });
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.HasHeader("Content-Type"), !c.body.empty());
  }
  EXPECT_EQ(StoredActiveProject(), "p1");  // deleting a project leaves the profile alone
}

// These commands print the body to standard output whatever the status, and only the exit status
// tells failure from success. An empty 204 answer prints "Done." instead.
TEST_F(ProjectTest, JsonCommandsPrintErrorBodiesToStdoutAndExitOne) {
  Login();
  platform_.On("GET", "/projects/proj1", Reply::Json(404, R"({"error":"not found"})"));
  platform_.On("DELETE", "/projects/gone", Reply{204, "", {}});
  RunResult r = Run({"project", "get"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"not found\"\n}\n");
  EXPECT_EQ(r.err, "");

  r = Run({"project", "delete", "gone"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Done.\n");
}

TEST_F(ProjectTest, MembersPrintsATable) {
  Login();
  platform_.On("GET", "/projects/proj1/members",
               Reply::Json(200, R"([{"user_id":"u1","username":"alice","role":"owner",)"
                                R"("added_at":"2024-01-01T00:00:00Z"}])"));
  RunResult r = Run({"project", "members"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "USER_ID  USERNAME  ROLE   ADDED_AT            \n"
            "-------  --------  -----  --------------------\n"
            "u1       alice     owner  2024-01-01T00:00:00Z\n");

  // Setting the same method and path again replaces the earlier reply.
  platform_.On("GET", "/projects/proj1/members", Reply::Json(403, "forbidden"));
  r = Run({"project", "members"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 403: forbidden\n");
}

}  // namespace
}  // namespace zori::testing
