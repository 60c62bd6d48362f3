/*
 * Runs the service commands of the command-line tool against a local platform server, checking how
 * flags turn into JSON bodies and query strings and how answers turn into text. The tests that
 * share a command line keep their cases in a table; each round clears the recorded requests, sets
 * the answer, appends the extra flags and compares the single request that arrived. Bodies are
 * compared as text, so their keys must come in alphabetical order.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class ServiceTest : public E2eTest {};

// One row for the create and update tables: args are the flags added after the fixed words of the
// command, and body is the exact JSON expected in the request.
struct BodyCase {
  const char* name;
  std::vector<std::string> args;
  std::string body;
};

TEST_F(ServiceTest, CreateSendsTheServiceAndPrintsTheAnswer) {
  client::Credentials creds = Login();
  // Daemon and deploy are sent as true unless switched off, while the port appears only when its
  // flag is given, so an explicit 0 is sent and no flag sends nothing. Env values split at the
  // first equals sign, so URL=a=b gives a=b, and of two values for A the later one wins. An entry
  // without an equals sign is skipped, but using the flag at all still sends an env object, if
  // need be an empty one.
  const BodyCase cases[] = {
      {"plain", {}, R"({"daemon":true,"deploy":true,"image":"nginx:1","name":"web"})"},
      {"explicit zero port, access, switches off, --image ignored",
       {"--port", "0", "--access", "private", "--no-daemon", "--no-deploy", "--image", "other"},
       R"({"access_mode":"private","daemon":false,"deploy":false,"image":"nginx:1","name":"web","port":0})"},
      {"short port",
       {"-p", "8080"},
       R"({"daemon":true,"deploy":true,"image":"nginx:1","name":"web","port":8080})"},
      {"env: later name wins, first = splits, empty value, comma kept, no = skipped",
       {"-e", "A=1", "--env", "A=2", "-e", "URL=a=b", "-e", "EMPTY=", "-e", "LIST=x,y", "-e",
        "NOEQUALS"},
       R"({"daemon":true,"deploy":true,"env":{"A":"2","EMPTY":"","LIST":"x,y","URL":"a=b"},)"
       R"("image":"nginx:1","name":"web"})"},
      {"env with every value skipped",
       {"-e", "NOEQUALS"},
       R"({"daemon":true,"deploy":true,"env":{},"image":"nginx:1","name":"web"})"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    platform_.On("POST", "/projects/proj1/services",
                 Reply::Json(201, R"({"name":"web","status":"deploying"})"));
    std::vector<std::string> args{"service", "create", "web", "nginx:1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"name\": \"web\",\n  \"status\": \"deploying\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_TRUE(Signed(req, "/projects/proj1/services", creds.PublicKey));
  }
}

// Unlike create, update fills in no defaults, because a value sent unasked would overwrite a
// setting. Numbers and switches are sent whenever their flag is given, even as 0 or false, but an
// empty image or access mode counts as not given. An object goes out in each case, if only {}.
TEST_F(ServiceTest, UpdateSendsOnlyWhatWasGiven) {
  Login();
  const BodyCase cases[] = {
      {"no flags still sends an empty object", {}, "{}"},
      {"--daemon alone", {"--daemon"}, R"({"daemon":true})"},
      {"--daemon=false", {"--daemon=false"}, R"({"daemon":false})"},
      {"everything",
       {"--image", "nginx:2", "-e", "K=v", "--port", "0", "--access", "public"},
       R"({"access_mode":"public","env":{"K":"v"},"image":"nginx:2","port":0})"},
      {"empty texts are not sent", {"--image", "", "--access", ""}, "{}"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    platform_.On("PUT", "/projects/proj1/services/web", Reply::Json(200, R"({"ok":true})"));
    std::vector<std::string> args{"service", "update", "web"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.body, c.body);
  }
}

// Differs from update, which sends {} when no flag is given: here neither a body nor a
// Content-Type goes out. One flag is enough to bring both back, with only the given members in the
// body.
TEST_F(ServiceTest, DeployWithoutFlagsSendsNoBodyAtAll) {
  client::Credentials creds = Login();
  platform_.On("POST", "/projects/proj1/services/web/deploy", Reply{204, "", {}});
  RunResult r = Run({"service", "deploy", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_TRUE(Signed(req, "/projects/proj1/services/web/deploy", creds.PublicKey));

  platform_.Clear();
  r = Run({"service", "deploy", "web", "--access", "internal"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().body, R"({"access_mode":"internal"})");

  platform_.Clear();
  r = Run({"service", "deploy", "web", "--image", "nginx:3", "-e", "A=b"});
  EXPECT_EQ(r.status, 0) << r.err;
  req = platform_.Single();
  EXPECT_EQ(req.body, R"({"env":{"A":"b"},"image":"nginx:3"})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

// The lifetime travels in the query of the POST, 3600 unless --ttl says otherwise, and the body
// stays empty. The URL and Header lines depend on the url member of the answer. An expires_at that
// is not text, such as 5, leaves its label with nothing after it.
TEST_F(ServiceTest, TokenPrintsTheBlockWithUrlLinesOnlyWhenThereIsAUrl) {
  Login();
  platform_.On("POST", "/projects/proj1/services/web/access-token",
               Reply::Json(200, R"({"token":"eyJ.a.b","expires_at":"2030-01-01T00:00:00Z"})"));
  RunResult r = Run({"service", "token", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Token:      eyJ.a.b\nExpires at: 2030-01-01T00:00:00Z\n");
  EXPECT_EQ(platform_.Single().raw_query, "ttl_seconds=3600");
  EXPECT_EQ(platform_.Single().body, "");

  platform_.Clear();
  platform_.On(
      "POST", "/projects/proj1/services/web/access-token",
      Reply::Json(200, R"({"token":"T","expires_at":5,"url":"https://web.example/x?a=1"})"));
  r = Run({"service", "token", "web", "--ttl", "7200"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Token:      T\n"
            "Expires at: \n"
            "URL:        https://web.example/x?a=1?zori_token=T\n"
            "Header:     Authorization: Bearer T\n");
  EXPECT_EQ(platform_.Single().raw_query, "ttl_seconds=7200");
}

// Standard output must stay empty on an error, so that a script capturing the token does not take
// an error text for one.
TEST_F(ServiceTest, TokenAndLogsReportErrorStatusesOnStderr) {
  Login();
  platform_.On("POST", "/projects/proj1/services/web/access-token",
               Reply::Json(403, R"({"error":"not private"})"));
  platform_.On("GET", "/projects/proj1/services/web/logs", Reply::Text(500, "boom"));
  RunResult r = Run({"service", "token", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 403: {\"error\":\"not private\"}\n");
  r = Run({"service", "logs", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 500: boom\n");
}

// Shows one line per entry, whatever its shape. An object with both members gives t1, two spaces
// and hello; without a timestamp the line stands alone; a plain string is printed as it is; the
// number 42 leaves an empty line; and a timestamp without a line keeps its two spaces. The tail is
// 100 unless -n or --tail changes it.
TEST_F(ServiceTest, LogsSendTailAndSinceAndPrintEachLine) {
  Login();
  platform_.On("GET", "/projects/proj1/services/web/logs",
               Reply::Json(200, R"({"lines":[{"timestamp":"t1","line":"hello"},{"line":"bare"},)"
                                R"("plain string",42,{"timestamp":"t3"}]})"));
  RunResult r = Run({"service", "logs", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "t1  hello\nbare\nplain string\n\nt3  \n");
  EXPECT_EQ(platform_.Single().raw_query, "tail=100");

  platform_.Clear();
  r = Run({"service", "logs", "web", "--since", "2024-01-01T00:00:00Z", "-n", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().raw_query, "since=2024-01-01T00%3A00%3A00Z&tail=5");
}

// A successful answer without a usable list counts as an empty log, even when it is not JSON or is
// an array at the top level. None of these may cause an error or a message.
TEST_F(ServiceTest, LogsWithoutALineArrayPrintNothing) {
  Login();
  for (const char* body : {"{}", R"({"lines":null})", R"({"lines":"x"})", "not json", "[]"}) {
    SCOPED_TRACE(body);
    platform_.Clear();
    platform_.On("GET", "/projects/proj1/services/web/logs", Reply::Json(200, body));
    RunResult r = Run({"service", "logs", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// Each column is as wide as its longest cell, so worker sets NAME to 6, and the last column is
// padded as well. A member that is absent and one that is null both print as <nil>. Surplus words
// after list have no effect.
TEST_F(ServiceTest, ListAndDeploymentsPrintTables) {
  Login();
  platform_.On(
      "GET", "/projects/proj1/services",
      Reply::Json(200, R"([{"name":"web","image":"nginx:1","port":8080,)"
                       R"("access_mode":"public","daemon":true,"status":"running",)"
                       R"("url":"https://web.example"},)"
                       R"({"name":"worker","image":"w:2","daemon":false,"status":"stopped"}])"));
  RunResult r = Run({"service", "list", "extra", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME    IMAGE    PORT   ACCESS_MODE  DAEMON  STATUS   URL                \n"
            "------  -------  -----  -----------  ------  -------  -------------------\n"
            "web     nginx:1  8080   public       true    running  https://web.example\n"
            "worker  w:2      <nil>  <nil>        false   stopped  <nil>              \n");

  platform_.On("GET", "/projects/proj1/services/web/deployments",
               Reply::Json(200, R"([{"id":"d1","image":"nginx:1","daemon":true,"status":"ok",)"
                                R"("started_at":"s","finished_at":null}])"));
  r = Run({"service", "deployments", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  IMAGE    DAEMON  STATUS  STARTED_AT  FINISHED_AT\n"
            "--  -------  ------  ------  ----------  -----------\n"
            "d1  nginx:1  true    ok      s           <nil>      \n");

  // An object in place of the list reads as no results and still succeeds; only the error status
  // further down makes the command fail.
  platform_.On("GET", "/projects/proj1/services", Reply::Json(200, R"({"not":"a list"})"));
  r = Run({"service", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(no results)\n");

  platform_.On("GET", "/projects/proj1/services/web/deployments", Reply::Text(404, "gone"));
  r = Run({"service", "deployments", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "HTTP 404: gone\n");
}

// These commands differ only in method and path. The POST ones must send neither body nor
// Content-Type, just like GET and DELETE. The answer has status before name, so the expected text
// also proves that keys are sorted for printing.
TEST_F(ServiceTest, SimpleCallsUseTheirMethodAndPathAndPrintJson) {
  client::Credentials creds = Login();
  struct Case {
    std::string command, method, path;
  } cases[] = {
      {"get", "GET", "/projects/proj1/services/web"},
      {"delete", "DELETE", "/projects/proj1/services/web"},
      {"start", "POST", "/projects/proj1/services/web/start"},
      {"stop", "POST", "/projects/proj1/services/web/stop"},
      {"restart", "POST", "/projects/proj1/services/web/restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    platform_.Clear();
    platform_.On(c.method, c.path, Reply::Json(200, R"({"status":"x","name":"web"})"));
    RunResult r = Run({"service", c.command, "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"name\": \"web\",\n  \"status\": \"x\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, "");
    EXPECT_FALSE(req.HasHeader("Content-Type"));
    EXPECT_TRUE(Signed(req, c.path, creds.PublicKey));
  }
  // An error answer is printed on stdout and fails the command.
  platform_.Clear();
  platform_.On("GET", "/projects/proj1/services/nosuch", Reply::Json(404, R"({"error":"no"})"));
  RunResult r = Run({"service", "get", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"no\"\n}\n");
  EXPECT_EQ(r.err, "");
}

// Without a project, list refuses before it sends, while get sends an empty path segment and
// prints what the server answers. The last part shows that --project alone satisfies list,
// although Login left no project active.
TEST_F(ServiceTest, OnlyListStopsWithoutAProject) {
  Login("alice", "");
  RunResult r = Run({"service", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no active project; use --project <id> or run: zori project use <id>\n");
  EXPECT_EQ(platform_.count(), 0u);

  platform_.On("GET", "/projects//services/web", Reply::Json(404, R"({"error":"no project"})"));
  r = Run({"service", "get", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"no project\"\n}\n");
  EXPECT_EQ(platform_.Single().path, "/projects//services/web");

  platform_.Clear();
  platform_.On("GET", "/projects/other/services", Reply::Json(200, "[]"));
  r = Run({"service", "list", "--project", "other"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(no results)\n");
}

// Login comes first so that a refusal cannot be due to missing credentials or a missing project. A
// wrong number of arguments and a flag value that is no number both stop the command while its
// line is being parsed. The count at the end covers the three runs together, which is why there is
// no Clear between them.
TEST_F(ServiceTest, FrameworkRejectsBadArgumentsBeforeSending) {
  Login();
  RunResult r = Run({"service", "create", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: accepts 2 arg(s), received 1\n")) << r.err;
  r = Run({"service", "create", "web", "nginx", "--port", "http"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid argument \"http\" for \"-p, --port\" flag: "))
      << r.err;
  r = Run({"service", "logs", "web", "--tail", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(platform_.count(), 0u);
}

}  // namespace
}  // namespace zori::testing
