// What zori-local runs on this machine: services it was told run here
// (--service), cron jobs that call them, and domain mappings served at
// <subdomain>.localhost, against a small web service of the test's own.

#include <fstream>
#include <future>
#include <map>

#include "base/base64.h"
#include "local/local_platform.h"
#include "output/json.h"
#include "support/fake_platform.h"
#include "support/raw_connector.h"
#include "support/raw_server.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;
using output::Object;
using output::Value;

// The server is told of two services: web, answered by web_ inside the test process, and down, at
// a closed port. A third, api, is used by the tests without an address, to show what happens to a
// service that runs nowhere.
class RunHereTest : public LocalTest {
 protected:
  void SetUp() override {
    // An answered request shows that the server is up before it is told to stop.
    ASSERT_EQ(Unsigned("GET", "/health").status, 200);
    ASSERT_EQ(server_->Stop(), 0);
    // web_ is a member and so exists before SetUp, which is why its port is known here. The 1 MiB
    // limit keeps the test of an oversized service answer cheap.
    server_ = std::make_unique<LocalServer>(
        data_.path(), "127.0.0.1:0",
        std::vector<std::string>{"--max-relay-answer-mb", "1", "--service",
                                 "web=127.0.0.1:" + std::to_string(web_.port()), "--service",
                                 "down=127.0.0.1:" + std::to_string(ClosedPort())});
    ASSERT_TRUE(server_->ok()) << server_->process().err();
    Register("alice");
    project_ = CredsField("default_project_id");
  }

  std::string Host(const std::string& subdomain) {
    return subdomain + ".localhost:" + server_->port();
  }

  // The host is separate from the connection: the client always connects to the server's port, and
  // the Host header alone selects the domain.
  RawHttpAnswer Get(const std::string& host, const std::string& target,
                    const std::string& method = "GET") {
    RawHttpClient client(std::stoi(server_->port()));
    return client.Exchange(method + " " + target + " HTTP/1.1\r\nHost: " + host +
                           "\r\nContent-Length: 0\r\n\r\n");
  }

  std::string project_;
  FakePlatform web_;  // the developer's own service on this machine
};

TEST_F(RunHereTest, ServicesRunningHereSaySoAndCronJobsCallThem) {
  // The request's body is put into the reply as it came, so the recorded response shows that it
  // made the whole trip.
  web_.On("POST", "/jobs/nightly", [](const RecordedRequest& req) {
    return Reply::Json(202, "{\"got\":" + req.body + "}");
  });
  web_.On("GET", "/fail", Reply::Text(503, "not today"));

  // The name web matches the --service flag, and that decides the status. The address reported is
  // the flag's, whatever image is named.
  output::Value web = Json({"service", "create", "web", "nginx:1"});
  EXPECT_EQ(web.GetString("status"), "running_locally");
  EXPECT_EQ(web.GetString("url"), "http://127.0.0.1:" + std::to_string(web_.port()));
  EXPECT_EQ(Json({"service", "create", "api", "nginx:1"}).GetString("status"), "not_run_locally");
  RunResult list = Ok({"service", "list"});
  EXPECT_NE(SqueezeTable(list.out).find("running_locally http://127.0.0.1:"), std::string::npos)
      << list.out;

  std::string job = Json({"cron", "create", "nightly", "0 3 * * *", "web", "--path",
                          "/jobs/nightly", "--method", "POST", "--body", R"({"all":true})"})
                        .GetString("id");
  output::Value run = Json({"cron", "trigger", job});
  // The status is text, because it can also be a word such as failed; the number has a field of
  // its own.
  EXPECT_EQ(run.GetString("status"), "202");
  EXPECT_EQ(run["status_code"], Value(202.0));
  EXPECT_EQ(run.GetString("response"), R"({"got":{"all":true}})");
  EXPECT_TRUE(run["error"].is_null());
  EXPECT_TRUE(run["duration_ms"].is_number());
  // Read before the failing jobs below, one of which sends web_ a second request.
  RecordedRequest sent = web_.Single();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/jobs/nightly");
  EXPECT_EQ(sent.body, R"({"all":true})");
  // The job was created without a content type, so the server supplies this one. The header after
  // it lets the service tell which job called.
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("X-Zori-Cron-Job"), job);

  // Failures are recorded as they happened: the service's own status, a
  // service that cannot be reached, one that runs nowhere here.
  struct Case {
    std::string service, path, status, error;
  };
  // One case for each way to fail: the service answered with an error, the connection was refused,
  // and no address is known so nothing was sent. The status differs each time, so the three can be
  // told apart later.
  for (const Case& c : std::vector<Case>{
           {"web", "/fail", "503", "the service answered 503"},
           {"down", "/", "failed", "cannot connect the service at 127.0.0.1:"},
           {"api", "/", "not_run_locally", "GET / on service api was not sent"},
       }) {
    SCOPED_TRACE(c.service + c.path);
    // No --method is given, so these jobs use GET, as the message for api shows.
    std::string id =
        Json({"cron", "create", c.service + "-job", "@daily", c.service, "--path", c.path})
            .GetString("id");
    output::Value r = Json({"cron", "trigger", id});
    EXPECT_EQ(r.GetString("status"), c.status);
    EXPECT_NE(r.GetString("error").find(c.error), std::string::npos) << r.GetString("error");
  }

  // Runs are rows: they outlive the server, and a job still says when it
  // runs next.
  Restart();
  RunResult runs = Ok({"cron", "runs", job});
  EXPECT_NE(SqueezeTable(runs.out).find(run.GetString("id") + " 202 "), std::string::npos)
      << runs.out;
  output::Value after = Json({"cron", "get", job});
  EXPECT_EQ(after.GetString("last_run_status"), "202");
  // The times are compared as text, which follows time order as long as both are written in the
  // same format with the year first.
  EXPECT_GT(after.GetString("next_run_at"), run.GetString("started_at"));
  EXPECT_EQ(after["runs_on_schedule"], Value(true));
}

TEST_F(RunHereTest, DomainsAreServedAtTheirLocalhostName) {
  // The handler returns what it received as X-Seen headers, so the caller can check both
  // directions from one answer. X-Private is named in its Connection header, and the two cookies
  // are spelt differently and kept apart on purpose.
  web_.On("GET", "/api/items", [](const RecordedRequest& req) {
    Reply reply = Reply::Json(200, R"({"items":[]})");
    reply.headers.emplace_back("X-Seen-Host", req.Header("Host"));
    reply.headers.emplace_back("X-Seen-Forwarded-Host", req.Header("X-Forwarded-Host"));
    reply.headers.emplace_back("X-Seen-Hop", req.Header("X-Hop"));
    reply.headers.emplace_back("Set-Cookie", "a=1; Path=/");
    reply.headers.emplace_back("Connection", "X-Private");
    reply.headers.emplace_back("X-Private", "hop");
    reply.headers.emplace_back("set-cookie", "b=2; HttpOnly");
    return reply;
  });
  // 1048577 bytes, one more than the limit set in SetUp.
  web_.On("GET", "/big", Reply::Text(200, std::string((1 << 20) + 1, 'x')));
  TempDir local;
  {
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before they are uploaded.
    std::ofstream(local / "index.html") << "<h1>home</h1>";
    std::ofstream(local / "app.js") << "run()";
  }
  Ok({"file", "upload", local / "index.html", "site/index.html"});
  Ok({"file", "upload", local / "app.js", "site/js/app.js"});
  // The domain puts site/ before the path asked for: /js/app.js is the stored file site/js/app.js,
  // and / is site/index.html.
  output::Value site = Json({"domain", "create", "site", "--type", "file", "--path", "site/"});
  EXPECT_EQ(site.GetString("url"), "http://" + Host("site") + "/");
  EXPECT_EQ(site.GetString("status"), "served_locally");
  Json({"domain", "create", "app", "--type", "service", "--service", "web"});
  // The tunnel dev does not exist yet; a domain may be mapped to it first.
  Json({"domain", "create", "dev", "--type", "tunnel", "--tunnel", "dev"});
  Json({"domain", "create", "idle", "--type", "service", "--service", "api"});
  // A service without an address given at start runs behind the tunnel
  // of its name.
  Json({"domain", "create", "devsvc", "--type", "service", "--service", "dev"});
  Ok({"tunnel", "create", "dev", "--address", "127.0.0.1:1"});
  // One connector answers for the domain dev, for the tunnel's own origin and for the service
  // devsvc.
  RawConnector connector(server_->url(), "alice", KeyOf(), project_, "dev");
  ASSERT_TRUE(connector.ok()) << connector.dial_body();
  // The tunnel's own origin keeps working beside the domains.
  std::string tunnel_host = "dev--" + project_ + ".localhost:" + server_->port();

  // An empty body or content_type means that the case does not check it.
  struct Case {
    std::string name, host, target, method;
    int status;
    std::string body, content_type;
  };
  // The codes tell the causes apart: 404 for a host or file that is not there, 405 for a method
  // files do not take, 502 for a service that cannot give a usable answer. The last case asks the
  // API's host for a /_domain/ path, which must not open the site there.
  for (const Case& c : std::vector<Case>{
           {"file at the root", Host("site"), "/", "GET", 200, "<h1>home</h1>", "text/html"},
           {"file below", Host("site"), "/js/app.js", "GET", 200, "run()", ""},
           {"file missing", Host("site"), "/nope.html", "GET", 404, "Not found\n", ""},
           {"file posted", Host("site"), "/", "POST", 405, "Only GET is served here\n", ""},
           {"service", Host("app"), "/api/items?x=1", "GET", 200, R"({"items":[]})",
            "application/json"},
           {"service not here", Host("idle"), "/", "GET", 502, "", ""},
           {"service answer over the limit", Host("app"), "/big", "GET", 502, "", ""},
           {"unmapped", Host("nothing"), "/", "GET", 404,
            "Nothing is served at nothing.localhost\n", ""},
           {"tunnel", Host("dev"), "/hello?a=b", "GET", 200, "through dev", ""},
           {"tunnel origin", tunnel_host, "/hello?a=b", "GET", 200, "through dev", ""},
           {"service behind a tunnel", Host("devsvc"), "/hello?a=b", "GET", 200, "through dev", ""},
           {"domain path on the API host", "127.0.0.1:" + server_->port(), "/_domain/site/", "GET",
            404, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    RawHttpAnswer r;
    // This body marks the cases that go through the tunnel. They need this thread to answer as the
    // connector while the request waits on another.
    if (c.body == "through dev") {
      RawHttpClient client(std::stoi(server_->port()));
      auto pending = std::async(std::launch::async, [&] {
        return client.Exchange("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
      });
      auto relayed = connector.NextRequest(10s);
      // If nothing was relayed the test ends here, and the future's destructor still waits for the
      // exchange. The client is declared first, so it outlives that wait.
      ASSERT_TRUE(relayed);
      EXPECT_EQ(relayed->GetString("path"), "/hello");
      EXPECT_EQ(relayed->GetString("query"), "a=b");
      // The id is returned exactly as received, since it ties the answer to its request. The
      // headers field is left out, and the answer is still accepted.
      connector.Send(
          output::WriteCompact(Value(Object{{"id", (*relayed)["id"]},
                                            {"status", Value(int64_t{200})},
                                            {"body", Value(Base64Encode("through dev"))}})));
      r = pending.get();
    } else {
      r = Get(c.host, c.target, c.method);
    }
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.content_type.empty()) {
      EXPECT_TRUE(r.Header("Content-Type").starts_with(c.content_type)) << r.head;
    }
  }

  // A page of the site runs sandboxed; the service's answer is its own.
  RawHttpAnswer page = Get(Host("site"), "/");
  EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(page.Header("Content-Security-Policy").starts_with("sandbox")) << page.head;
  RawHttpClient client(std::stoi(server_->port()));
  // X-Hop is named in the Connection header and so must stop at the proxy. The rest are the
  // caller's own claims about where the request came from, in mixed case.
  RawHttpAnswer proxied =
      client.Exchange("GET /api/items HTTP/1.1\r\nHost: " + Host("app") +
                      "\r\nX-Hop: secret\r\nConnection: X-Hop\r\nX-Forwarded-Host: forged\r\n"
                      "forwarded: for=6.6.6.6\r\nX-REAL-IP: 6.6.6.6\r\ntrue-client-ip: 6.6.6.6\r\n"
                      "X-Forwarded-Port: 443\r\nx-forwarded-server: forged\r\n\r\n");
  // The service sees its own address as Host, and the name the browser used arrives in
  // X-Forwarded-Host.
  EXPECT_EQ(proxied.Header("X-Seen-Host"), "127.0.0.1:" + std::to_string(web_.port()));
  EXPECT_EQ(proxied.Header("X-Seen-Forwarded-Host"), Host("app"));
  EXPECT_EQ(proxied.Header("X-Seen-Hop"), "");
  // The service proxy vouches for the same facts as the tunnel relay; no
  // forwarding header of the caller's reaches the service.
  RecordedRequest seen = web_.requests().back();
  std::vector<std::pair<std::string, std::string>> forwarding;
  for (const auto& [name, value] : seen.headers) {
    std::string lower = name;
    // The cast matters: tolower is undefined for a negative char other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.starts_with("x-forwarded-") || lower == "forwarded" || lower == "x-real-ip" ||
        lower == "true-client-ip") {
      forwarding.emplace_back(lower, value);
    }
  }
  // Sorting leaves the order of the headers out of the comparison. A claim of the caller's that
  // got through would remain as an extra or different pair.
  std::sort(forwarding.begin(), forwarding.end());
  EXPECT_EQ(forwarding, (std::vector<std::pair<std::string, std::string>>{
                            {"forwarded", "for=127.0.0.1;proto=http;host=\"" + Host("app") + "\""},
                            {"x-forwarded-for", "127.0.0.1"},
                            {"x-forwarded-host", Host("app")},
                            {"x-forwarded-port", server_->port()},
                            {"x-forwarded-proto", "http"},
                            {"x-real-ip", "127.0.0.1"},
                        }));
  // Every cookie the service sets reaches the browser, in order; what the
  // service's Connection header names does not.
  size_t first = proxied.head.find("\r\nSet-Cookie: a=1; Path=/\r\n");
  // Each cookie must be a line of its own in the spelling the service used. Joining them with a
  // comma, as other headers allow, would break them.
  size_t second = proxied.head.find("\r\nset-cookie: b=2; HttpOnly\r\n");
  ASSERT_NE(first, std::string::npos) << proxied.head;
  ASSERT_NE(second, std::string::npos) << proxied.head;
  EXPECT_LT(first, second);
  EXPECT_EQ(proxied.Header("X-Private"), "");
  EXPECT_NE(Get(Host("idle"), "/").body.find("Service api does not run on this machine"),
            std::string::npos);
}

// A plain --service is the administrator's: another user's project does
// not reach it, not even once the administrator is made an owner of it.
// Naming the project gives it that one project.
TEST_F(RunHereTest, AServiceIsReachedOnlyFromTheProjectsItIsGivenFor) {
  // Any path is answered, so whether a request arrives depends on the server's decision alone.
  web_.Default([](const RecordedRequest&) { return Reply::Text(200, "served"); });
  Register("bob", "bob");
  std::string bobs = CredsField("default_project_id", "bob");
  Ok({"project", "add-member", "alice", "--role", "owner", "--project", bobs}, "bob");
  std::map<std::string, std::string> jobs;  // by profile
  for (const auto& [profile, subdomain] : {std::pair{"", "alices"}, {"bob", "bobs"}}) {
    Json({"domain", "create", subdomain, "--type", "service", "--service", "web"}, profile);
    jobs[profile] =
        Json({"cron", "create", "nightly", "@daily", "web", "--path", "/nightly"}, profile)
            .GetString("id");
  }
  // What a user's project gets: the status of a cron run and of its domain.
  auto reach = [&](const std::string& profile, const std::string& subdomain) {
    // The braces fix the order: the cron run comes first, then the domain. Where the service may
    // be reached, one call therefore sends web_ two requests.
    return std::pair{Json({"cron", "trigger", jobs[profile]}, profile).GetString("status"),
                     Get(Host(subdomain), "/").status};
  };
  EXPECT_EQ(reach("", "alices"), (std::pair<std::string, int>{"200", 200}));
  EXPECT_EQ(reach("bob", "bobs"), (std::pair<std::string, int>{"not_run_locally", 502}));
  EXPECT_EQ(Json({"service", "create", "web", "nginx:1"}, "bob").GetString("status"),
            "not_run_locally");
  size_t served = web_.count();
  // Both requests are alice's, one from the cron run and one from the domain. bob's attempts must
  // not add to the count, which shows that they were stopped before the service.
  EXPECT_EQ(served, 2u);

  // Given for bob's project by its slug, the address serves that project.
  std::string slug = Json({"project", "get", "--project", bobs}, "bob").GetString("slug");
  // Read while the old server still exists, so that the new one can take over the same address.
  std::string listen = "127.0.0.1:" + server_->port();
  ASSERT_EQ(server_->Stop(), 0);
  // The flag for plain web is not repeated, so the address now belongs to bob's project alone.
  server_ = std::make_unique<LocalServer>(
      data_.path(), listen,
      std::vector<std::string>{"--service",
                               slug + "/web=127.0.0.1:" + std::to_string(web_.port())});
  ASSERT_TRUE(server_->ok()) << server_->process().err();
  EXPECT_EQ(reach("bob", "bobs"), (std::pair<std::string, int>{"200", 200}));
  // alice is the administrator and loses the service all the same: a flag that names a project
  // does not extend to hers.
  EXPECT_EQ(reach("", "alices"), (std::pair<std::string, int>{"not_run_locally", 502}));
}

// No fixture is needed, because the server is expected to exit before it serves anything.
TEST(ServiceFlag, ABadValueStopsTheServerAtStartSayingWhy) {
  TempDir data;
  struct Case {
    std::vector<std::string> flags;
    std::string says;
  };
  // 0 and 65536 lie just outside the range of ports. In a/b/web the first slash ends the project,
  // so the complaint is about the name b/web. The project nosuch is well formed and is refused
  // because the data holds no such project.
  for (const Case& c : std::vector<Case>{
           {{"--service", "web"}, "invalid --service web: no '='"},
           {{"--service", "web=127.0.0.1"}, "no port"},
           {{"--service", "Web=127.0.0.1:80"}, "the name must be a service name"},
           {{"--service", "web=127.0.0.1:0"}, "the port must be a number from 1 to 65535"},
           {{"--service", "web=127.0.0.1:65536"}, "the port must be"},
           {{"--service", "web=a/b:80"}, "the host must be"},
           {{"--service", "web=[::1:80"}, "unclosed '['"},
           {{"--service", "web=h:1", "--service", "web=h:2"}, "--service web is given twice"},
           {{"--service", "/web=h:1"}, "the project must be a project's id or slug"},
           {{"--service", "a.b/web=h:1"}, "the project must be"},
           {{"--service", "a/b/web=h:1"}, "the name must be a service name"},
           {{"--service", "nosuch/web=h:1"},
            "--service nosuch/web: no project has the id or slug nosuch; create it first"},
       }) {
    SCOPED_TRACE(c.flags.back());
    RunOptions options;
    options.program = ZORI_LOCAL_BINARY;
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", data.path()}};
    // The listen address and the data directory are good ones, so the flag under test is the one
    // thing that can stop the server.
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data", data.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunProcess(args, options);
    EXPECT_EQ(r.status, 1);
    // The reason belongs on standard error, and nothing may be printed to standard output before
    // the flags are accepted.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zori::testing
