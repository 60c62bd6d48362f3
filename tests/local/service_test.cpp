// Services against the real local platform: configuration stored for real,
// deploys recorded but never run, logs made of the recorded events.

#include <algorithm>

#include "base/hex.h"
#include "base/sha256.h"
#include "client/keys.h"
#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

// Runs the service commands as alice, who is registered before each test, and checks exit
// statuses, printed tables and JSON, and error texts. Deploys are recorded with the status
// not_run_locally, and the deployment table, the log and the audit list are then read back to see
// that they agree with the commands given. The first test is one long story: its log checks count
// the events of all earlier commands, so a command added in the middle shifts them. The other
// tests cover services never deployed, access tokens, refused input and the border between two
// users' projects.
class ServiceTest : public LocalTest {
 protected:
  void SetUp() override { Register("alice"); }

  // The log's lines without their timestamps, after checking they have one.
  std::vector<std::string> LogLines(const std::vector<std::string>& args) {
    // Cuts each line after the first "Z  ", the end of a UTC time and the gap behind it, so
    // "...00Z  stop requested" gives "stop requested". A line without that mark fails the test but
    // is kept whole, so the number of lines stays right for the callers.
    std::vector<std::string> lines;
    std::string out = Ok(args).out;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      size_t gap = line.find("Z  ");
      EXPECT_NE(gap, std::string::npos) << line;
      lines.push_back(gap == std::string::npos ? line : line.substr(gap + 3));
      at = end + 1;
    }
    return lines;
  }
};

bool StartsWith(const std::string& text, const std::string& prefix) {
  // Compares no more than the prefix's length. A text shorter than the prefix is unequal and does
  // not throw.
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(ServiceTest, ConfigurationIsStoredAndDeploysAreRecordedButNotRun) {
  output::Value web = Json({"service", "create", "web", "nginx:1.27", "-p", "8080", "-e",
                            "GREETING=a=b", "-e", "SECRET=hunter2,x"});
  EXPECT_EQ(web.GetString("status"), "not_run_locally");
  EXPECT_EQ(web["port"], output::Value(8080.0));
  EXPECT_EQ(web["daemon"], output::Value(true));
  EXPECT_EQ(web.GetString("access_mode"), "public");
  EXPECT_EQ(web.GetString("url"), "");
  // Only the first equals sign parts name from value, so GREETING keeps "a=b". The comma in SECRET
  // does not split it into two variables.
  EXPECT_EQ(web["env"]["GREETING"], output::Value("a=b"));
  EXPECT_EQ(web["env"]["SECRET"], output::Value("hunter2,x"));
  EXPECT_EQ(web["deployment"].GetString("status"), "not_run_locally");
  EXPECT_EQ(web["deployment"].GetString("image"), "nginx:1.27");
  std::string first = web["deployment"].GetString("id");

  RunResult list = Ok({"service", "list"});
  // Columns are as wide as their widest cell plus two blanks: nginx:1.27 has 10 characters, so
  // PORT starts 12 after IMAGE does.
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')),
            "NAME  IMAGE       PORT  ACCESS_MODE  DAEMON  STATUS           URL");
  EXPECT_NE(list.out.find("web   nginx:1.27  8080  public       true    not_run_locally"),
            std::string::npos)
      << list.out;

  // Every member given replaces its value, env as a whole; the rest stays.
  output::Value updated = Json({"service", "update", "web", "--image", "nginx:1.28",
                                "--daemon=false", "--access", "private", "-e", "MODE=prod"});
  EXPECT_EQ(updated.GetString("image"), "nginx:1.28");
  EXPECT_EQ(updated["daemon"], output::Value(false));
  EXPECT_EQ(updated.GetString("access_mode"), "private");
  // The port was not among the options of the update, so it has to keep its value from the create.
  EXPECT_EQ(updated["port"], output::Value(8080.0));
  EXPECT_EQ(output::WriteCompact(updated["env"]), R"({"MODE":"prod"})");
  // An update without options changes nothing. It must not be logged either, or the count of nine
  // lines below would be off.
  EXPECT_EQ(Json({"service", "update", "web"}), Json({"service", "get", "web"}));

  output::Value redeploy = Json({"service", "deploy", "web"});
  EXPECT_EQ(redeploy.GetString("image"), "nginx:1.28");
  // The redeploy names no image or daemon setting, so it takes both from the updated configuration
  // and not from the first deployment.
  EXPECT_EQ(redeploy["daemon"], output::Value(false));
  EXPECT_EQ(redeploy.GetString("status"), "not_run_locally");
  // A deploy's override stays the service's image.
  output::Value overridden = Json({"service", "deploy", "web", "--image", "nginx:1.29"});
  EXPECT_EQ(Json({"service", "get", "web"}).GetString("image"), "nginx:1.29");

  RunResult history = Ok({"service", "deployments", "web"});
  EXPECT_TRUE(StartsWith(history.out, "ID                    IMAGE       DAEMON  STATUS  "))
      << history.out;
  size_t newest = history.out.find(overridden.GetString("id"));
  size_t middle = history.out.find(redeploy.GetString("id"));
  size_t oldest = history.out.find(first);
  // The table runs newest first. A missing id gives npos, the largest size_t, so the chain of
  // comparisons holds only if all three ids were found.
  EXPECT_TRUE(newest < middle && middle < oldest && oldest != std::string::npos) << history.out;
  EXPECT_EQ(history.out.find("running"), std::string::npos) << history.out;

  EXPECT_EQ(Json({"service", "stop", "web"}).GetString("status"), "stopped");
  EXPECT_EQ(Json({"service", "start", "web"}).GetString("status"), "not_run_locally");
  EXPECT_EQ(Json({"service", "restart", "web"}).GetString("status"), "not_run_locally");

  // The log is what happened to the service, oldest first; variables
  // show by name only.
  std::vector<std::string> lines = LogLines({"service", "logs", "web"});
  // Stops the test here if the count is wrong, since the loop below indexes lines by the position
  // in starts.
  ASSERT_EQ(lines.size(), 9u);
  // These are prefixes, as the deployment lines may go on after the id. A deploy with an image
  // override logs two lines, the changed configuration and then the deployment.
  std::vector<std::string> starts = {
      "service created: image nginx:1.27; env GREETING, SECRET; "
      "port 8080; access public; daemon",
      "deployment " + first + " of image nginx:1.27 recorded, not run",
      "configuration changed: image nginx:1.28; env MODE; access "
      "private; not a daemon",
      "deployment " + redeploy.GetString("id"),
      "configuration changed for deploy: image nginx:1.29",
      "deployment " + overridden.GetString("id"),
      "stop requested: service stopped",
      "start requested: not run",
      "restart requested: not run"};
  for (size_t i = 0; i < starts.size(); ++i) {
    EXPECT_TRUE(StartsWith(lines[i], starts[i])) << i << ": " << lines[i];
  }
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  // The tail takes the last two events but still prints them oldest first: the start, then the
  // restart.
  EXPECT_EQ(LogLines({"service", "logs", "web", "-n", "2"}),
            (std::vector<std::string>{lines[lines.size() - 2], lines.back()}));
  // The start of the log can be a span back from now or a point in time. A time in the future
  // leaves nothing, and no message takes the place of the lines.
  EXPECT_EQ(LogLines({"service", "logs", "web", "--since", "1h"}).size(), lines.size());
  EXPECT_EQ(Ok({"service", "logs", "web", "--since", "2999-01-01T00:00:00Z"}).out, "");
  // A fraction of a second and an offset are both accepted. This time is 1999-12-31T22:00:00.5Z,
  // before every event, so the whole log is expected.
  EXPECT_EQ(LogLines({"service", "logs", "web", "--since", "2000-01-01T00:00:00.5+02:00"}).size(),
            lines.size());

  RunResult audit = Ok({"audit", "list", "--resource-type", "service"});
  for (const char* op : {"create_service", "deploy_service", "update_service", "stop_service",
                         "start_service", "restart_service"}) {
    EXPECT_NE(audit.out.find(op), std::string::npos) << op << "\n" << audit.out;
  }
  // The audit list, like the log, must not give away the values of variables.
  EXPECT_EQ(audit.out.find("hunter2"), std::string::npos) << audit.out;

  Restart();
  output::Value kept = Json({"service", "get", "web"});
  EXPECT_EQ(kept.GetString("image"), "nginx:1.29");
  EXPECT_EQ(kept.GetString("status"), "not_run_locally");
  // The last deployment is the one with the override; stop, start and restart made no deployment
  // of their own.
  EXPECT_EQ(kept.GetString("last_deployment"), overridden.GetString("id"));

  output::Value deleted = Json({"service", "delete", "web"});
  EXPECT_EQ(deleted["deleted"], output::Value(true));
  EXPECT_EQ(Zori({"service", "get", "web"}).status, 1);
  RunResult gone = Zori({"service", "deployments", "web"});
  EXPECT_EQ(gone.status, 1);
  // A deleted service is an error here, not an empty history, unlike a service that exists but was
  // never deployed.
  EXPECT_NE(gone.err.find("HTTP 404"), std::string::npos) << gone.err;
  EXPECT_EQ(Ok({"service", "list"}).out, "(no results)\n");
  // A service of the same name starts with a history of its own.
  Json({"service", "create", "web", "nginx", "--no-deploy"});
  // The one line is the creation: --no-deploy records no deployment, and the nine lines of the
  // deleted service must not come back.
  EXPECT_EQ(LogLines({"service", "logs", "web"}).size(), 1u);
}

TEST_F(ServiceTest, UndeployedServiceHasNothingToStart) {
  // Port 0 is accepted as a value. NOEQUALS has no equals sign, which leaves env empty but does
  // not fail the create.
  output::Value job = Json({"service", "create", "job", "busybox", "--no-deploy", "--no-daemon",
                            "--port", "0", "-e", "NOEQUALS"});
  EXPECT_EQ(job.GetString("status"), "created");
  EXPECT_TRUE(job["deployment"].is_null());
  EXPECT_EQ(job["daemon"], output::Value(false));
  EXPECT_EQ(job["port"], output::Value(0.0));
  EXPECT_EQ(output::WriteCompact(job["env"]), "{}");
  EXPECT_EQ(Ok({"service", "deployments", "job"}).out, "(no results)\n");
  for (const char* action : {"start", "restart"}) {
    RunResult r = Zori({"service", action, "job"});
    EXPECT_EQ(r.status, 1) << action;
    // This refusal shows on standard output, while the token errors in the next test are looked
    // for on standard error.
    EXPECT_NE(r.out.find("has never been deployed"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Json({"service", "get", "job"}).GetString("status"), "created");
}

TEST_F(ServiceTest, AccessTokensAreForPrivateServicesAndKeptOnlyAsHashes) {
  Json({"service", "create", "api", "registry.example/api:1", "--access", "private"});
  RunResult token = Ok({"service", "token", "api", "--ttl", "60"});
  // No URL serves the service here, so only the token and its expiry show.
  ASSERT_TRUE(StartsWith(token.out, "Token:      zst_")) << token.out;
  size_t end = token.out.find('\n');
  // "Token:" and its padding take 12 characters, so the value starts at 12 and runs to the line's
  // end. It is "zst_" and 64 more characters.
  std::string value = token.out.substr(12, end - 12);
  EXPECT_EQ(value.size(), 4u + 64u);
  EXPECT_TRUE(StartsWith(token.out.substr(end + 1), "Expires at: 20")) << token.out;
  EXPECT_EQ(std::count(token.out.begin(), token.out.end(), '\n'), 2) << token.out;

  std::string db = ReadTextFile(data_ / "platform.db");
  // SQLite in write-ahead mode can hold fresh commits in the -wal file. Without it the hash might
  // not be found, and a token stored in plain could be missed.
  if (FileExists(data_ / "platform.db-wal")) db += ReadTextFile(data_ / "platform.db-wal");
  EXPECT_EQ(db.find(value), std::string::npos);
  // The hash covers the whole token with its zst_ prefix, written as lower-case hex.
  EXPECT_NE(db.find(HexLower(Sha256(value))), std::string::npos);

  // 0 and 3601 are the nearest values outside the allowed range of 1 to 3600.
  for (const char* ttl : {"0", "3601", "-5"}) {
    RunResult r = Zori({"service", "token", "api", "--ttl", ttl});
    EXPECT_EQ(r.status, 1) << ttl;
    EXPECT_NE(r.err.find("HTTP 400"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ttl_seconds must be between 1 and 3600"), std::string::npos) << r.err;
  }
  Json({"service", "create", "site", "nginx"});
  RunResult open = Zori({"service", "token", "site"});
  EXPECT_EQ(open.status, 1);
  EXPECT_NE(open.err.find("access tokens are for private services; site is public"),
            std::string::npos)
      << open.err;
}

TEST_F(ServiceTest, BadRequestsAreRefused) {
  // This service is the one that exists for the duplicate, update and log cases. Creating it also
  // deploys it, which matters for the log count at the end.
  Json({"service", "create", "web", "nginx"});
  struct Case {
    std::vector<std::string> args;
    const char* error;  // as it shows on stdout (PrintJSON) or stderr (CheckResponse)
  };
  // The bad creates with a valid name all use w2, so one look for w2 in the list shows whether any
  // of them got through.
  for (const Case& c : std::vector<Case>{
           {{"service", "create", "web", "nginx"}, "service already exists: web"},
           {{"service", "create", "Web", "nginx"}, "service names are"},
           {{"service", "create", "9web", "nginx"}, "service names are"},
           {{"service", "create", "web-", "nginx"}, "service names are"},
           {{"service", "create", "w_b", "nginx"}, "service names are"},
           {{"service", "create", "w2", "nginx latest"}, "image must be an image reference"},
           {{"service", "create", "w2", "nginx", "--access", "Public"}, "access_mode must be"},
           {{"service", "create", "w2", "nginx", "-p", "65536"}, "port must be between"},
           {{"service", "create", "w2", "nginx", "-p", "-1"}, "port must be between"},
           {{"service", "create", "w2", "nginx", "-e", "1X=y"}, "env name not valid: 1X"},
           {{"service", "update", "web", "--access", "open"}, "access_mode must be"},
           {{"service", "update", "nosuch"}, "service not found: nosuch"},
           {{"service", "deploy", "nosuch"}, "service not found: nosuch"},
           {{"service", "logs", "web", "-n", "0"}, "tail must be between"},
           {{"service", "logs", "web", "--since", "yesterday"}, "since must be a time"},
           {{"service", "logs", "web", "--since", "2024-13-01T00:00:00Z"}, "since must be a time"},
       }) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = Zori(c.args);
    EXPECT_EQ(r.status, 1);
    // Commands differ in the stream they report errors on, so both are searched together.
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
  }
  // Nothing above left a trace.
  output::Value web = Json({"service", "get", "web"});
  EXPECT_EQ(web.GetString("access_mode"), "public");
  EXPECT_EQ(Ok({"service", "list"}).out.find("w2"), std::string::npos);
  // The two lines are the creation and first deployment of web; the refused create and update must
  // add none.
  EXPECT_EQ(LogLines({"service", "logs", "web"}).size(), 2u);
}

TEST_F(ServiceTest, ServicesBelongToTheirProject) {
  Json({"service", "create", "web", "nginx"});
  std::string project = CredsField("default_project_id");
  Register("bob", "bob");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"service", "get", "web", "--project", project},
                                             {"service", "deploy", "web", "--project", project},
                                             {"service", "delete", "web", "--project", project}}) {
    RunResult r = Zori(args, "bob");
    EXPECT_EQ(r.status, 1) << args[1];
    // Bob knows the right project id, yet the answer is the same as for a project that does not
    // exist.
    EXPECT_NE(r.out.find("project not found"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Zori({"service", "list"}, "bob").out, "(no results)\n");
  // Bob's deploy left no trace: the one deployment is the first.
  RunResult history = Ok({"service", "deployments", "web"});
  // Another recorded deployment would add a row and raise this count.
  EXPECT_EQ(std::count(history.out.begin(), history.out.end(), '\n'), 3) << history.out;
}

}  // namespace
}  // namespace zori::testing
