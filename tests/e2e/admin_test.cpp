/*
 * Runs the admin commands end to end and compares exit status, standard output and standard error
 * with exact text. A test usually logs in, gives the fake platform a canned answer for a method
 * and path, runs the command, and then inspects the request the platform recorded. The fixture's
 * platform is shared by all runs within a test, so loops that look at requests clear the recorded
 * ones before each run. The expected strings fix the output format down to blanks and key order,
 * so a change in formatting shows up here.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class AdminTest : public E2eTest {};

// The prompt ends without a newline, so what follows on standard error, "Aborted." or an HTTP
// error, continues the same line.
const char kDeletePrompt[] =
    "Are you sure you want to delete user u-42? All their projects, services, and data will be "
    "permanently removed. Type 'yes' to confirm: ";

TEST_F(AdminTest, UsersPrintsATable) {
  client::Credentials creds = Login();
  platform_.On("GET", "/admin/users",
               Reply::Json(200, R"([{"id":"u1","username":"alice","email":"a@x.io",)"
                                R"("email_verified":true,"is_verified":true,"is_admin":true},)"
                                R"({"id":"u22","username":"bo","is_admin":false}])"));
  // The extra argument checks that this command accepts and drops surplus words.
  RunResult r = Run({"admin", "users", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Columns are as wide as their longest cell, header included, with two blanks between: "u22"
  // makes ID three wide. The last column is padded too, so the trailing blanks matter. Keys absent
  // from the second user print as <nil>.
  EXPECT_EQ(r.out,
            "ID   USERNAME  EMAIL   EMAIL_VERIFIED  IS_VERIFIED  IS_ADMIN\n"
            "---  --------  ------  --------------  -----------  --------\n"
            "u1   alice     a@x.io  true            true         true    \n"
            "u22  bo        <nil>   <nil>           <nil>        false   \n");
  // The request must be signed with the key from this test's own login.
  EXPECT_TRUE(Signed(platform_.Single(), "/admin/users", creds.PublicKey));
}

TEST_F(AdminTest, ListsThatDoNotParseShowNoResults) {
  Login();
  // An empty list, null, an object where a list is expected, a list of non-objects and text that
  // is not JSON all count as no results and still exit with 0.
  for (const std::string body : {"[]", "null", R"({"users":[]})", "[1]", "oops"}) {
    SCOPED_TRACE(body);
    platform_.On("GET", "/admin/users", Reply::Json(200, body));
    platform_.On("GET", "/admin/referrals", Reply::Json(200, body));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"admin", "users"},
          std::vector<std::string>{"admin", "referral", "list"}}) {
      RunResult r = Run(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "(no results)\n");
    }
  }
}

TEST_F(AdminTest, FailuresWhereTheAnswerIsCheckedGoToStderr) {
  Login();
  // One refusal answers all the paths, so the cases need no routes of their own.
  platform_.Default(
      [](const RecordedRequest&) { return Reply::Json(403, R"({"error":"admin only"})"); });
  const std::vector<std::vector<std::string>> cases = {
      {"admin", "users"},
      {"admin", "stats"},
      {"admin", "referral", "create"},
      {"admin", "referral", "list"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The body is shown as received after the status, not reformatted, and standard output stays
    // empty so that a script reading it gets no error text as data.
    EXPECT_EQ(r.err, "HTTP 403: {\"error\":\"admin only\"}\n");
  }
  // Deletion is run apart from the list because it must be confirmed on standard input first; its
  // error then follows the prompt.
  RunResult r = Run({"admin", "user", "delete", "u-42"}, "yes\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kDeletePrompt) + "HTTP 403: {\"error\":\"admin only\"}\n");
}

TEST_F(AdminTest, UserDeleteProceedsOnlyOnTheWordYes) {
  client::Credentials creds = Login();
  // Set once for all cases: clearing the platform inside the loop drops the recorded requests,
  // while this answer has to remain.
  platform_.On("DELETE", "/admin/users/u-42",
               Reply::Json(200, R"({"username":"mallory","projects_deleted":3,)"
                                R"("services_stopped":12})"));
  struct Case {
    std::string input;
    bool proceeds;
  };
  // The rule the cases pin down: only the first line counts, leading blanks are skipped, and its
  // first word must be exactly "yes" in lower case. So "yes please" proceeds, while "yess" and
  // "no" followed by a line with "yes" do not.
  const std::vector<Case> cases = {
      {"yes\n", true},
      {"yes please, go ahead\n", true},
      {"  yes\n", true},
      {"yes", true},  // the end of input ends the line
      {"Yes\n", false},
      {"y\n", false},
      {"yess\n", false},
      {"no\nyes\n", false},
      {"\n", false},
      {"", false},  // standard input closed at once
      // The whole line counts, however many blanks come first.
      {std::string(8192, ' ') + "yes\n", true},
      {std::string(5000, '\t') + " \r yes do it\r\n", true},
      {std::string(8192, ' ') + "\nyes\n", false},
      {"yes" + std::string(10000, 's') + "\n", false},
  };
  for (const Case& c : cases) {
    // Some inputs run to thousands of characters, so the trace shows just the first 40.
    SCOPED_TRACE("input: " + ::testing::PrintToString(c.input.substr(0, 40)));
    platform_.Clear();
    RunResult r = Run({"admin", "user", "delete", "u-42"}, c.input);
    if (c.proceeds) {
      EXPECT_EQ(r.status, 0) << r.err;
      // The prompt goes to standard error, which leaves the summary alone on standard output.
      EXPECT_EQ(r.err, kDeletePrompt);
      EXPECT_EQ(r.out, "Deleted user: mallory\nProjects deleted: 3\nServices stopped: 12\n");
      RecordedRequest req = platform_.Single();
      EXPECT_EQ(req.method, "DELETE");
      EXPECT_EQ(req.target, "/admin/users/u-42");
      EXPECT_EQ(req.body, "");
      EXPECT_TRUE(Signed(req, "/admin/users/u-42", creds.PublicKey));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string(kDeletePrompt) + "Aborted.\n");
      EXPECT_EQ(r.out, "");
      // The message alone would not prove that nothing was deleted; the count shows that no
      // request left the program.
      EXPECT_EQ(platform_.count(), 0u);
    }
  }
}

TEST_F(AdminTest, UserDeleteSummaryShowsWholeNumbersAndUnknownCounts) {
  Login();
  // Three kinds of value: a null name prints as <nil>, a large count prints in full and not in
  // exponent form, and a count that is not a number prints as unknown.
  platform_.On("DELETE", "/admin/users/u-42",
               Reply::Json(200, R"({"username":null,"projects_deleted":1234567,)"
                                R"("services_stopped":"many"})"));
  RunResult r = Run({"admin", "user", "delete", "u-42"}, "yes\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted user: <nil>\nProjects deleted: 1234567\nServices stopped: unknown\n");
}

TEST_F(AdminTest, StatsPrintsAlignedWholeNumbers) {
  Login();
  struct Case {
    std::string body;
    std::string out;
  };
  // The first case shows that 0 is printed as a number and that 2.5 loses its fraction. The second
  // leaves out the image total, which gives unknown, and sends "true" as a string, which does not
  // count as enabled. The third is not JSON at all, yet the command prints the full layout and
  // exits with 0.
  const std::vector<Case> cases = {
      {R"({"total_users":1234567,"verified_users":1000,"total_projects":42,)"
       R"("total_services":7,"running_services":2.5,"total_images":0,)"
       R"("registration_enabled":true})",
       "Users:        1234567 (1000 verified)\n"
       "Projects:     42\n"
       "Services:     7 (2 running)\n"
       "Images:       0\n"
       "Registration: enabled\n"},
      {R"({"total_users":3,"verified_users":1,"total_projects":1,"total_services":0,)"
       R"("running_services":0,"registration_enabled":"true"})",
       "Users:        3 (1 verified)\n"
       "Projects:     1\n"
       "Services:     0 (0 running)\n"
       "Images:       unknown\n"
       "Registration: disabled\n"},
      {"not json",
       "Users:        unknown (unknown verified)\n"
       "Projects:     unknown\n"
       "Services:     unknown (unknown running)\n"
       "Images:       unknown\n"
       "Registration: disabled\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    platform_.Clear();
    platform_.On("GET", "/admin/platform/stats", Reply::Json(200, c.body));
    RunResult r = Run({"admin", "stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(platform_.Single().target, "/admin/platform/stats");
  }
}

TEST_F(AdminTest, RegistrationIsEnabledOnlyByTheExactWord) {
  Login();
  // The platform echoes the request body, so the printed answer also shows which value was sent.
  platform_.On("POST", "/admin/registration/toggle",
               [](const RecordedRequest& req) { return Reply::Json(200, req.body); });
  // Anything but lower-case "enable" sends false, so "Enable" and even "on" turn registration off
  // and raise no error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"enable", R"({"enabled":true})"},
      {"Enable", R"({"enabled":false})"},
      {"disable", R"({"enabled":false})"},
      {"on", R"({"enabled":false})"},
  };
  for (const auto& [word, body] : cases) {
    SCOPED_TRACE(word);
    platform_.Clear();
    RunResult r = Run({"admin", "registration", word});
    EXPECT_EQ(r.status, 0) << r.err;
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.out,
              std::string("{\n  \"enabled\": ") + (word == "enable" ? "true" : "false") + "\n}\n");
  }

  RunResult r = Run({"admin", "registration"});
  EXPECT_EQ(r.status, 1);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; the usage text after it is left free to change.
  EXPECT_EQ(r.err.rfind("Error: accepts 1 arg(s), received 0\nUsage:", 0), 0u) << r.err;
}

TEST_F(AdminTest, RegistrationAndRevokePrintErrorAnswersOnStdout) {
  Login();
  platform_.On("POST", "/admin/registration/toggle", Reply::Json(403, R"({"error":"nope"})"));
  platform_.On("DELETE", "/admin/referrals/r1", Reply::Json(404, R"({"error":"nope"})"));
  // Unlike the commands that report "HTTP 403" on standard error, these two print the platform's
  // answer as indented JSON on standard output. The exit status is then the only sign of failure.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"admin", "registration", "enable"},
        std::vector<std::string>{"admin", "referral", "revoke", "r1"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\n  \"error\": \"nope\"\n}\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(AdminTest, ReferralCreateSendsOnlyTheGivenFlags) {
  Login();
  platform_.On("POST", "/admin/referrals",
               Reply::Json(201, R"({"id":"r1","code":"ABC","url":"https://x/r/ABC"})"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "{}"},
      {{"--note", "for Bob & co", "--expires", "next week"},
       R"({"expires_at":"next week","note":"for Bob \u0026 co"})"},
      {{"--expires", "2025-01-01T00:00:00Z", "--note", ""},
       R"({"expires_at":"2025-01-01T00:00:00Z"})"},
  };
  for (const auto& [flags, body] : cases) {
    SCOPED_TRACE(body);
    platform_.Clear();
    std::vector<std::string> args = {"admin", "referral", "create"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, body);
    // The same four lines in each case, even when a note was sent: the summary is built from the
    // answer, which has no note or expiry, and not from the flags.
    EXPECT_EQ(r.out, "Referral created!\nID:      r1\nCode:    ABC\nURL:     https://x/r/ABC\n");
  }
}

TEST_F(AdminTest, ReferralCreateShowsNoteAndExpiryOnlyWhenPresentAndNotEmpty) {
  Login();
  const std::string head = "Referral created!\nID:      7\nCode:    <nil>\nURL:     u\n";
  // A missing or empty note or expiry drops its line, but null keeps it and prints <nil>. A
  // numeric expiry takes the short floating-point form, so 1700000000 becomes 1.7e+09, while the
  // id 7 stays 7.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":7,"url":"u","note":"","expires_at":""})", head},
      {R"({"id":7,"url":"u","note":"Bob","expires_at":"2025-01-01"})",
       head + "Note:    Bob\nExpires: 2025-01-01\n"},
      {R"({"id":7,"url":"u","note":null,"expires_at":null})",
       head + "Note:    <nil>\nExpires: <nil>\n"},
      {R"({"id":7,"url":"u","expires_at":1700000000})", head + "Expires: 1.7e+09\n"},
  };
  for (const auto& [answer, out] : cases) {
    SCOPED_TRACE(answer);
    // Setting the same route again must replace the previous answer, or later cases would see the
    // first one.
    platform_.On("POST", "/admin/referrals", Reply::Json(201, answer));
    RunResult r = Run({"admin", "referral", "create"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
  }
}

TEST_F(AdminTest, ReferralListFiltersByStatusAsTyped) {
  Login();
  platform_.On("GET", "/admin/referrals",
               Reply::Json(200, R"([{"id":"r1","code":"ABC","status":"active","note":"",)"
                                R"("created_by_username":"root","used_by_username":null,)"
                                R"("created_at":"2024-05-01"}])"));
  // The status is sent without checking or changing case, with the blank encoded as '+'. An empty
  // value sends no query, the same as no flag.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"--status", "used"}, "status=used"},
      {{"--status", "Used Up"}, "status=Used+Up"},
      {{"--status", ""}, ""},
  };
  for (const auto& [flags, query] : cases) {
    SCOPED_TRACE(query);
    platform_.Clear();
    std::vector<std::string> args = {"admin", "referral", "list"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The row is "active" even when "used" was asked for: filtering is the platform's work, and
    // the command prints whatever comes back. The empty note shows as blanks, the null user as
    // <nil>.
    EXPECT_EQ(r.out,
              "ID  CODE  STATUS  NOTE  CREATED_BY_USERNAME  USED_BY_USERNAME  CREATED_AT\n"
              "--  ----  ------  ----  -------------------  ----------------  ----------\n"
              "r1  ABC   active        root                 <nil>             2024-05-01\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.path, "/admin/referrals");
    EXPECT_EQ(req.raw_query, query);
    // Without a filter the target must not end in a bare '?'.
    EXPECT_EQ(req.target, query.empty() ? "/admin/referrals" : "/admin/referrals?" + query);
  }
}

TEST_F(AdminTest, ReferralRevokeSendsDeleteAndPrintsTheAnswer) {
  client::Credentials creds = Login();
  platform_.On("DELETE", "/admin/referrals/r1",
               Reply::Json(200, R"({"status":"revoked","id":"r1"})"));
  RunResult r = Run({"admin", "referral", "revoke", "r1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The answer is printed with its keys sorted, so "id" comes first although the platform sent
  // "status" first.
  EXPECT_EQ(r.out, "{\n  \"id\": \"r1\",\n  \"status\": \"revoked\"\n}\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, "");
  EXPECT_TRUE(Signed(req, "/admin/referrals/r1", creds.PublicKey));

  // A 204 answer has no body to print, so a fixed word reports the success.
  platform_.On("DELETE", "/admin/referrals/r2", Reply{204, "", {}});
  r = Run({"admin", "referral", "revoke", "r2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
}

TEST_F(AdminTest, WithoutCredentialsNothingIsSent) {
  // No login here: both a reading and a changing command must stop at the missing credentials.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"admin", "stats"},
        std::vector<std::string>{"admin", "registration", "enable"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no credentials found; run: zori auth register --profile <name>\n");
  }
  // Checked once after the loop, so it covers both commands.
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(AdminTest, GroupsPrintTheirHelpAndAdminTakesNoProjectFlag) {
  // A group named without a subcommand prints its help and counts as success, not as a usage
  // error.
  RunResult r = Run({"admin", "referral"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Manage referral links"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("revoke"), std::string::npos) << r.out;
  r = Run({"admin", "registration", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("registration <enable|disable>"), std::string::npos) << r.out;
  // The flag is refused as unknown, so a project given by habit is reported rather than silently
  // ignored.
  r = Run({"admin", "stats", "--project", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: unknown flag: --project\n", 0), 0u) << r.err;
}

}  // namespace
}  // namespace zori::testing
