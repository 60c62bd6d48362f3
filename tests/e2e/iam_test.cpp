/*
 * Runs the `iam` commands against a scripted platform and checks the requests they send, what they
 * print and when they stop before sending. Login() supplies credentials, platform_ answers and
 * records, and Run() returns exit status, stdout and stderr. Tables of cases cover the commands
 * that map to one request, while `policies` without a name and `whoami` first ask /users/me and
 * use the username from that answer in a second path. Failures before sending are confirmed by a
 * request count of zero.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class IamTest : public E2eTest {};

// Every command that prints the platform's answer whole: the request it
// sends and that the answer comes back indented.
TEST_F(IamTest, CommandsSendTheirRequestAndPrintTheAnswerIndented) {
  // Kept for its public key, against which each recorded signature is checked.
  client::Credentials creds = Login();
  // One answer for whatever path is asked, so a wrong path shows up as a mismatch in the checks
  // below. Its keys are out of order and it holds angle brackets, to exercise sorting and
  // escaping.
  platform_.Default(
      [](const RecordedRequest&) { return Reply::Json(200, R"({"z":1,"a":"<b>"})"); });
  // A command line and the request it must produce. An empty body also means that no Content-Type
  // header is expected.
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"iam", "role", "list", "ignored"}, "GET", "/iam/roles", ""},
      {{"iam", "role", "get", "admin"}, "GET", "/iam/roles/admin", ""},
      {{"iam", "role", "update", "admin", "--ops", "read", "--resource", "svc/*", "--description",
        "d"},
       "PUT",
       "/iam/roles/admin",
       R"({"description":"d","operations":"read","resource":"svc/*"})"},
      {{"iam", "role", "update", "admin", "--ops", "read,write"},
       "PUT",
       "/iam/roles/admin",
       R"({"operations":"read,write"})"},
      {{"iam", "role", "update", "admin"}, "PUT", "/iam/roles/admin", "{}"},
      {{"iam", "role", "delete", "admin"}, "DELETE", "/iam/roles/admin", ""},
      {{"iam", "group", "list", "ignored"}, "GET", "/iam/groups", ""},
      {{"iam", "group", "create", "ops"}, "POST", "/iam/groups", R"({"name":"ops"})"},
      {{"iam", "group", "create", "ops", "--description", "On call & more"},
       "POST",
       "/iam/groups",
       R"({"description":"On call \u0026 more","name":"ops"})"},
      {{"iam", "group", "get", "ops"}, "GET", "/iam/groups/ops", ""},
      {{"iam", "group", "delete", "ops"}, "DELETE", "/iam/groups/ops", ""},
      {{"iam", "group", "bind", "ops", "admin"},
       "POST",
       "/iam/groups/ops/roles",
       R"({"role":"admin"})"},
      {{"iam", "group", "unbind", "ops", "admin"}, "DELETE", "/iam/groups/ops/roles/admin", ""},
      {{"iam", "group", "add-member", "ops", "bob"},
       "POST",
       "/iam/groups/ops/members",
       R"({"username":"bob"})"},
      {{"iam", "group", "remove-member", "ops", "bob"},
       "DELETE",
       "/iam/groups/ops/members/bob",
       ""},
      {{"iam", "check", "write", "service/web"},
       "POST",
       "/iam/check",
       R"({"operation":"write","resource":"service/web"})"},
      {{"iam", "policies", "bob"}, "GET", "/iam/policies/bob", ""},
  };
  for (const Case& c : cases) {
    // Indexing up to args[2] needs at least three words in each case.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    // Single() must see the request of this run alone, while the answer set before the loop has to
    // survive the clearing.
    platform_.Clear();
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"a\": \"\\u003cb\\u003e\",\n  \"z\": 1\n}\n");
    EXPECT_EQ(r.err, "");
    // policies with a name never asks who the caller is.
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), c.body.empty() ? "" : "application/json");
    EXPECT_TRUE(Signed(req, c.path, creds.PublicKey));
  }
}

TEST_F(IamTest, RoleCreateTakesTheCompactFormOrTheFlags) {
  Login();
  platform_.On("POST", "/iam/roles", Reply::Json(201, R"({"ok":true})"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string body;
  };
  // A lone argument with at least two colons is split at the first two: dev:read:repo:main gives
  // name dev, operations read and resource repo:main. With one colon, as in team:dev, or with a
  // second positional argument, the first argument stays whole as the name and the flags supply
  // the rest.
  const std::vector<Case> cases = {
      {"compact form beats the flags",
       {"dev:read,write:svc/*", "--ops", "x", "--resource", "y"},
       R"({"name":"dev","operations":"read,write","resource":"svc/*"})"},
      {"third colon stays in the resource",
       {"dev:read:repo:main"},
       R"({"name":"dev","operations":"read","resource":"repo:main"})"},
      {"one colon is a plain name",
       {"team:dev", "--ops", "read", "--resource", "r", "--description", "Devs"},
       R"({"description":"Devs","name":"team:dev","operations":"read","resource":"r"})"},
      {"two arguments: the first whole is the name",
       {"a:b:c", "ignored", "--ops", "read", "--resource", "r"},
       R"({"name":"a:b:c","operations":"read","resource":"r"})"},
      {"leading colon sends an empty name",
       {":read:r"},
       R"({"name":"","operations":"read","resource":"r"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    std::vector<std::string> args = {"iam", "role", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.target, "/iam/roles");
    EXPECT_EQ(req.body, c.body);
  }
}

TEST_F(IamTest, RoleCreateWithoutOpsOrResourceFailsBeforeSending) {
  Login();
  const std::vector<std::vector<std::string>> cases = {
      {"dev"},
      {"team:dev"},
      {"dev::svc/*"},
      {"dev:read:"},
      {"dev", "--ops", "read"},
      {"dev", "--resource", "r"},
      {"a:b:c", "second"},
  };
  for (const auto& extra : cases) {
    SCOPED_TRACE(extra[0]);
    std::vector<std::string> args = {"iam", "role", "create"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Error: --ops and --resource are required (or use compact name:ops:resource "
              "syntax)\n");
  }
  // Nothing clears the record inside the loop, so this covers the runs of all cases together.
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(IamTest, PoliciesWithoutANameAsksWhoTheCallerIs) {
  client::Credentials creds = Login();
  platform_.On("GET", "/users/me", Reply::Json(200, R"({"username":"carol","id":"u1"})"));
  // Reached only if the username, not the id u1, is taken from the first answer.
  platform_.On("GET", "/iam/policies/carol", Reply::Json(200, R"([{"role":"r"}])"));
  RunResult r = Run({"iam", "policies"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[\n  {\n    \"role\": \"r\"\n  }\n]\n");
  std::vector<RecordedRequest> reqs = platform_.requests();
  // ASSERT rather than EXPECT, because the lines below index both elements.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/users/me");
  EXPECT_TRUE(Signed(reqs[0], "/users/me", creds.PublicKey));
  EXPECT_EQ(reqs[1].target, "/iam/policies/carol");
}

TEST_F(IamTest, WhoamiPrintsUserAndPoliciesAsOneSortedDocument) {
  Login();
  platform_.On("GET", "/users/me",
               Reply::Json(200, R"({"username":"carol","is_admin":false,"quota":1048576})"));
  platform_.On("GET", "/iam/policies/carol", Reply::Json(200, R"({"roles":["dev"]})"));
  RunResult r = Run({"iam", "whoami", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The two answers are nested under their own keys, sorted at each level. The quota keeps its
  // digits, 1048576, where the table of `kv list` would show 1.048576e+06.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"policies\": {\n"
            "    \"roles\": [\n"
            "      \"dev\"\n"
            "    ]\n"
            "  },\n"
            "  \"user\": {\n"
            "    \"is_admin\": false,\n"
            "    \"quota\": 1048576,\n"
            "    \"username\": \"carol\"\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(IamTest, WhoamiShowsPoliciesThatAreNotJsonAsNull) {
  Login();
  platform_.On("GET", "/users/me", Reply::Json(200, R"({"username":"carol"})"));
  // A successful status with an unreadable body does not fail the command; an error status on the
  // same request does, as a later test shows.
  platform_.On("GET", "/iam/policies/carol", Reply::Text(200, "not json"));
  RunResult r = Run({"iam", "whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"policies\": null,\n  \"user\": {\n    \"username\": \"carol\"\n  }\n}\n");
}

TEST_F(IamTest, MissingUsernameStopsPoliciesAndWhoamiWithTheirOwnMessages) {
  Login();
  // The key is missing, empty or a number, the document is an array, or the body is not JSON: each
  // counts as having no username.
  for (const std::string body :
       {R"({"id":"u1"})", R"({"username":""})", R"({"username":7})", "[]", "not json"}) {
    SCOPED_TRACE(body);
    platform_.Clear();
    platform_.On("GET", "/users/me", Reply::Json(200, body));
    RunResult r = Run({"iam", "policies"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: could not determine username from /users/me\n");
    // Run without a Clear() in between, so the count below adds up one request from each command.
    r = Run({"iam", "whoami"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: could not determine username\n");
    // Only the two /users/me calls: nothing was asked about policies.
    EXPECT_EQ(platform_.count(), 2u);
  }
}

TEST_F(IamTest, ErrorStatusesOfTheLookupsAreReportedOnStderr) {
  Login();
  platform_.On("GET", "/users/me", Reply::Json(401, R"({"error":"bad signature"})"));
  for (const char* sub : {"policies", "whoami"}) {
    SCOPED_TRACE(sub);
    RunResult r = Run({"iam", sub});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The body follows the status unindented, exactly as the server sent it.
    EXPECT_EQ(r.err, "HTTP 401: {\"error\":\"bad signature\"}\n");
  }

  // Setting the path again replaces the 401, so `whoami` now gets past the user lookup and fails
  // on its second request.
  platform_.On("GET", "/users/me", Reply::Json(200, R"({"username":"carol"})"));
  platform_.On("GET", "/iam/policies/carol", Reply::Text(500, "boom"));
  RunResult r = Run({"iam", "whoami"});
  EXPECT_EQ(r.status, 1);
  // The user document had already arrived, but no partial result is printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 500: boom\n");
}

TEST_F(IamTest, ErrorAnswerIsPrintedOnStdoutAndNoContentAsDone) {
  Login();
  // Commands that print the answer whole treat an error body the same way: indented and on stdout,
  // with the exit status alone telling failure.
  platform_.On("GET", "/iam/roles/nope", Reply::Json(404, R"({"error":"role not found"})"));
  RunResult r = Run({"iam", "role", "get", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"role not found\"\n}\n");
  EXPECT_EQ(r.err, "");

  platform_.On("DELETE", "/iam/groups/ops", Reply{204, "", {}});
  r = Run({"iam", "group", "delete", "ops"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
}

TEST_F(IamTest, WrongArgumentCountsAreRefusedBeforeAnyRequest) {
  Login();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The counts leave out the command words: `iam check read` has one argument where two are
  // needed. `role create` has a minimum but no such maximum, since extra words are accepted
  // elsewhere in these tests.
  const std::vector<Case> cases = {
      {{"iam", "check", "read"}, "accepts 2 arg(s), received 1"},
      {{"iam", "policies", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"iam", "role", "create"}, "requires at least 1 arg(s), only received 0"},
      {{"iam", "group", "bind", "ops"}, "accepts 2 arg(s), received 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 is a prefix test; the usage text that follows is left open.
    EXPECT_EQ(r.err.rfind("Error: " + c.message + "\nUsage:", 0), 0u) << r.err;
  }
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(IamTest, WithoutCredentialsNothingIsSent) {
  RunResult r = Run({"iam", "role", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no credentials found; run: zori auth register --profile <name>\n");
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(IamTest, GroupsPrintTheirHelp) {
  // No Login() here: help must work without credentials, and a group named without a subcommand
  // counts as success.
  RunResult r = Run({"iam", "group"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Manage IAM groups"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("remove-member"), std::string::npos) << r.out;
  r = Run({"iam", "role", "create", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("create <name> [or name:ops:resource]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Operations (e.g. read,write)"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zori::testing
