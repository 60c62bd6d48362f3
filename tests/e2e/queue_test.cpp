/*
 * Runs the queue subcommands against a scripted platform and checks the request sent, the printed
 * answer and the exit status. Replies are set with Default or On and outlast Clear, which drops
 * the recorded requests so that Single sees the current case alone. The subcommands treat an error
 * status in two ways: some report it on standard error, others print the body to standard output,
 * and each group has its own test. Login supplies the credentials and the project proj1 that
 * appears in the paths.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class QueueTest : public E2eTest {};

// One call with its expected request and output. The leading "queue" is left out of args and added
// by the loop.
struct CallCase {
  std::vector<std::string> args;
  std::string method;
  std::string target;
  std::string body;  // "-" for no body at all
  std::string out;
};

TEST_F(QueueTest, CommandsSendTheirCallAndPrintTheirAnswer) {
  client::Credentials creds = Login();
  platform_.Default([](const RecordedRequest&) { return Reply::Json(200, R"({"ok":true})"); });
  // Commands that show the platform's answer print this; delete, ack and delete-message ignore the
  // body and print a fixed word.
  const std::string json = "{\n  \"ok\": true\n}\n";
  const std::vector<CallCase> cases = {
      {{"create", "jobs"},
       "POST",
       "/projects/proj1/queues",
       R"({"max_attempts":5,"name":"jobs","visibility_seconds":30})",
       json},
      {{"create", "jobs", "--visibility", "0", "--max-attempts", "1"},
       "POST",
       "/projects/proj1/queues",
       R"({"max_attempts":1,"name":"jobs","visibility_seconds":0})",
       json},
      {{"get", "jobs"}, "GET", "/projects/proj1/queues/jobs", "-", json},
      {{"update", "jobs", "--visibility", "0"},
       "PATCH",
       "/projects/proj1/queues/jobs",
       R"({"visibility_seconds":0})",
       json},
      {{"update", "jobs", "--max-attempts", "9", "--visibility", "60"},
       "PATCH",
       "/projects/proj1/queues/jobs",
       R"({"max_attempts":9,"visibility_seconds":60})",
       json},
      {{"delete", "jobs"}, "DELETE", "/projects/proj1/queues/jobs", "-", "deleted\n"},
      {{"push", "jobs", R"({"task":"<a>"})"},
       "POST",
       "/projects/proj1/queues/jobs/messages",
       R"({"delay_seconds":0,"payload":"{\"task\":\"\u003ca\u003e\"}"})",
       json},
      {{"push", "jobs", "x", "--delay=-5"},
       "POST",
       "/projects/proj1/queues/jobs/messages",
       R"({"delay_seconds":-5,"payload":"x"})",
       json},
      {{"ack", "jobs", "m1"},
       "POST",
       "/projects/proj1/queues/jobs/messages/m1/ack",
       "-",
       "acked\n"},
      {{"nack", "jobs", "m1"}, "POST", "/projects/proj1/queues/jobs/messages/m1/nack", "{}", json},
      {{"nack", "jobs", "m1", "--error", "timed out"},
       "POST",
       "/projects/proj1/queues/jobs/messages/m1/nack",
       R"({"error":"timed out"})",
       json},
      {{"retry", "jobs", "m1"}, "POST", "/projects/proj1/queues/jobs/messages/m1/retry", "-", json},
      {{"delete-message", "jobs", "m1"},
       "DELETE",
       "/projects/proj1/queues/jobs/messages/m1",
       "-",
       "deleted\n"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.body);
    platform_.Clear();
    std::vector<std::string> args = {"queue"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    if (c.body == "-") {
      EXPECT_EQ(req.body, "");
      EXPECT_FALSE(req.HasHeader("Content-Type"));
    } else {
      EXPECT_EQ(req.body, c.body);
      EXPECT_EQ(req.Header("Content-Type"), "application/json");
    }
    // The signature is checked against this case's own target, so it has to match the path that
    // was called.
    EXPECT_TRUE(Signed(req, c.target, creds.PublicKey));
  }
}

// Without flags the command ends early with status 0 and no request, unlike project update, which
// sends "{}". The notice goes to standard error, so standard output stays empty.
TEST_F(QueueTest, UpdateWithoutFlagsSendsNothing) {
  Login();
  RunResult r = Run({"queue", "update", "jobs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Nothing to update.\n");
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(QueueTest, ListPrintsCountsOrNoQueues) {
  Login();
  platform_.On("GET", "/projects/proj1/queues",
               Reply::Json(200, R"([{"name":"jobs","pending":3,"processing":1,"done":120,)"
                                R"("dead":0,"visibility_seconds":30,"max_attempts":5}])"));
  RunResult r = Run({"queue", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME  PENDING  PROCESSING  DONE  DEAD  VISIBILITY_SECONDS  MAX_ATTEMPTS\n"
            "----  -------  ----------  ----  ----  ------------------  ------------\n"
            "jobs  3        1           120   0     30                  5           \n");

  // An empty array, an object around an empty array and null must all read as having no queues.
  for (const char* body : {"[]", R"({"queues":[]})", "null"}) {
    SCOPED_TRACE(body);
    platform_.On("GET", "/projects/proj1/queues", Reply::Json(200, body));
    r = Run({"queue", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(no queues)\n");
  }

  // The list command takes no arguments, so a queue name is rejected as an unknown command. Only
  // the start of the error is compared, up to the usage text.
  r = Run({"queue", "list", "jobs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: unknown command \"jobs\" for \"zori queue list\"\nUsage:", 0), 0u)
      << r.err;
}

TEST_F(QueueTest, MessagesSendsPagingAlwaysAndStatusWhenGiven) {
  Login();
  platform_.On("GET", "/projects/proj1/queues/jobs/messages", Reply::Json(200, "[]"));
  struct Case {
    std::vector<std::string> flags;
    std::string query;
  };
  // The query order is fixed: --status is typed first in the second case but comes last in the
  // query. Without flags the limit is 100 and the offset 0.
  const std::vector<Case> cases = {
      {{}, "limit=100&offset=0"},
      {{"--status", "dead", "-n", "5", "--offset", "10"}, "limit=5&offset=10&status=dead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    platform_.Clear();
    std::vector<std::string> args = {"queue", "messages", "jobs"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(no messages)\n");
    EXPECT_EQ(platform_.Single().raw_query, c.query);
  }

  // The payload in this answer has no column, so "hidden" must not appear, and the null lock time
  // is printed as "<nil>".
  platform_.On("GET", "/projects/proj1/queues/jobs/messages",
               Reply::Json(200, R"([{"id":"m1","status":"dead","attempts":5,"available_at":"t1",)"
                                R"("locked_until":null,"last_error":"boom","payload":"hidden"}])"));
  RunResult r = Run({"queue", "messages", "jobs"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  STATUS  ATTEMPTS  AVAILABLE_AT  LOCKED_UNTIL  LAST_ERROR\n"
            "--  ------  --------  ------------  ------------  ----------\n"
            "m1  dead    5         t1            <nil>         boom      \n");
}

TEST_F(QueueTest, ReceivePrintsTheMessageSortedAndEscaped) {
  Login();
  platform_.On("POST", "/projects/proj1/queues/jobs/receive",
               Reply::Json(200, R"({"message":{"payload":"a<b & c>","id":"m1","attempts":1}})"));
  RunResult r = Run({"queue", "receive", "jobs", "--visibility", "90"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"attempts\": 1,\n"
            "  \"id\": \"m1\",\n"
            "  \"payload\": \"a\\u003cb \\u0026 c\\u003e\"\n"
            "}\n");
  EXPECT_EQ(platform_.Single().body, R"({"visibility_seconds":90})");
}

TEST_F(QueueTest, ReceiveWithoutMessagePrintsNoMessageAvailable) {
  Login();
  // Each pair tests two things at once. A visibility of 0 or below is not sent, so the body is
  // "{}", although queue create does send a 0. The answers are a null message, a missing one, text
  // that is not JSON, and an array, and all of them count as no message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", R"({"message":null})"},
      {"-4", "{}"},
      {"0", "not json"},
      {"0", "[1]"},
  };
  for (const auto& [visibility, answer] : cases) {
    SCOPED_TRACE(answer);
    platform_.Clear();
    platform_.On("POST", "/projects/proj1/queues/jobs/receive", Reply::Json(200, answer));
    RunResult r = Run({"queue", "receive", "jobs", "--visibility=" + visibility});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(no message available)\n");
    EXPECT_EQ(platform_.Single().body, "{}");
  }
}

TEST_F(QueueTest, CheckedCommandsReportErrorStatusOnStderr) {
  Login();
  platform_.Default(
      [](const RecordedRequest&) { return Reply::Json(404, R"({"error":"no such message"})"); });
  // These subcommands must not print an error answer as if it were a result, so standard output
  // stays empty and the body follows the status on standard error as received.
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"delete", "jobs"},
      {"receive", "jobs"},
      {"ack", "jobs", "m1"},
      {"messages", "jobs"},
      {"delete-message", "jobs", "m1"},
  };
  for (const auto& sub : commands) {
    SCOPED_TRACE(sub[0]);
    std::vector<std::string> args = {"queue"};
    args.insert(args.end(), sub.begin(), sub.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "HTTP 404: {\"error\":\"no such message\"}\n");
  }
}

TEST_F(QueueTest, JsonCommandsPrintErrorBodiesToStdout) {
  Login();
  platform_.Default([](const RecordedRequest&) { return Reply::Text(409, "conflict"); });
  // The update needs a flag here, since without one it would stop before sending and never see the
  // 409.
  const std::vector<std::vector<std::string>> commands = {
      {"create", "jobs"},    {"get", "jobs"},        {"update", "jobs", "--visibility", "1"},
      {"push", "jobs", "x"}, {"nack", "jobs", "m1"}, {"retry", "jobs", "m1"},
  };
  for (const auto& sub : commands) {
    SCOPED_TRACE(sub[0]);
    std::vector<std::string> args = {"queue"};
    args.insert(args.end(), sub.begin(), sub.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "conflict\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(QueueTest, NoProjectStopsBeforeSending) {
  env_["ZORI_BASE_URL"] = platform_.base_url();
  // The update has no flags on purpose: the missing project must be reported before the check that
  // ends with "Nothing to update." and status 0.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"queue", "list"},
                                             {"queue", "push", "q", "x"},
                                             {"queue", "update", "q"},
                                             {"queue", "ack", "q", "m"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no active project; use --project <id> or run: zori project use <id>\n");
  }
  EXPECT_EQ(platform_.count(), 0u);
}

}  // namespace
}  // namespace zori::testing
