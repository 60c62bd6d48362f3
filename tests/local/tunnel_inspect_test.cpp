// The connector's inspector and metrics against the real local platform:
// requests relayed through a tunnel's own origin show up in the inspector,
// behind its key, and replay reaches the local service again.

#include <csignal>
#include <regex>

#include "local/local_platform.h"
#include "output/json.h"
#include "support/fake_platform.h"
#include "support/raw_connector.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;

// Runs a real connector process, sends requests in through the tunnel's origin and checks what the
// inspector and the metrics tell of them. A request goes from Relay to the platform, through the
// connector to the fake service, and back; Get, Post and List then ask the connector itself what
// it kept. Connect has to come first, because the ports and the key are known only from what the
// connector prints, which Addresses parses into this struct. A port left at 0 means that no such
// address was printed. The requests recorded by the fake service show whether a replay really
// reached it.
struct Inspector {
  int port = 0;
  std::string key;
  int metrics_port = 0;
};

class TunnelInspectTest : public LocalTest {
 protected:
  // The project is made active by --use before its id is read, since Relay builds the tunnel's
  // host name from that id. The tunnel's address is the fake service's port.
  void SetUp() override {
    Register("alice");
    ASSERT_EQ(Zori({"project", "create", "demo", "--use"}).status, 0);
    project_ = CredsField("active_project_id");
    Ok({"tunnel", "create", "web", "--address", "127.0.0.1:" + std::to_string(service_.port())});
  }

  // Lays the given variables over the usual options and returns once the tunnel is connected, so
  // that Relay does not run ahead of it. A wait that times out after 10 s fails the test but still
  // returns the process, which is why callers assert on the ports.
  std::unique_ptr<BackgroundProcess> Connect(const std::map<std::string, std::string>& env) {
    RunOptions options = ZoriOptions();
    for (const auto& [k, v] : env) options.env[k] = v;
    auto connector = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"tunnel", "connect", "--tunnel", "web"}, options);
    EXPECT_TRUE(connector->WaitForOut("[web] Connected", 10s)) << connector->err();
    // Its addresses go to standard error, which is read on its own: they
    // may come in after the line above.
    if (env.contains("ZORI_TUNNEL_INSPECT")) {
      EXPECT_TRUE(connector->WaitForErr("Inspector: http", 10s)) << connector->err();
    }
    if (env.contains("ZORI_TUNNEL_METRICS")) {
      EXPECT_TRUE(connector->WaitForErr("Metrics: http", 10s)) << connector->err();
    }
    return connector;
  }

  static Inspector Addresses(const BackgroundProcess& connector) {
    Inspector in;
    std::smatch m;
    // Kept in a variable because the matches point into the string and are read after the search.
    std::string err = connector.err();
    // The closing newline is part of the pattern, so a line that has only partly arrived does not
    // match with a shortened key.
    if (std::regex_search(
            err, m, std::regex(R"(Inspector: http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]+)\n)"))) {
      in.port = std::stoi(m[1]);
      in.key = m[2];
    }
    if (std::regex_search(err, m, std::regex(R"(Metrics: http://127\.0\.0\.1:(\d+)/metrics\n)"))) {
      in.metrics_port = std::stoi(m[1]);
    }
    return in;
  }

  // A request to the tunnel's own origin, as its callers send it.
  RawHttpAnswer Relay(const std::string& method, const std::string& target,
                      const std::string& headers = "", const std::string& body = "") {
    // The connection goes to the platform's own port; only the Host header,
    // web--<project>.localhost, picks the tunnel. The headers are pasted in as they are, so each
    // must end in \r\n.
    RawHttpClient client(std::stoi(server_->port()));
    return client.Exchange(method + " " + target + " HTTP/1.1\r\nHost: web--" + project_ +
                           ".localhost:" + server_->port() + "\r\n" + headers +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  static RawHttpAnswer Get(const Inspector& in, const std::string& target,
                           const std::string& extra = "", bool cookie = true) {
    // The cookie's name holds the port and its value is the key. Passing false for cookie leaves
    // it out, to test the refusal; extra headers must each end in \r\n.
    RawHttpClient client(in.port);
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(in.port) +
                       "\r\n" + extra;
    if (cookie) head += "Cookie: zori_inspect_" + std::to_string(in.port) + "=" + in.key + "\r\n";
    return client.Exchange(head + "\r\n");
  }

  static RawHttpAnswer Post(const Inspector& in, const std::string& target, const std::string& form,
                            const std::string& extra = "", bool cookie = true) {
    // The form must already be percent-encoded, as its size is sent as the Content-Length and its
    // bytes go out unchanged.
    RawHttpClient client(in.port);
    std::string head = "POST " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(in.port) +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " +
                       std::to_string(form.size()) + "\r\n" + extra;
    if (cookie) head += "Cookie: zori_inspect_" + std::to_string(in.port) + "=" + in.key + "\r\n";
    return client.Exchange(head + "\r\n" + form);
  }

  static output::Value List(const Inspector& in, const std::string& query = "") {
    // A reply that is not JSON, such as a refusal, becomes a default Value instead of a
    // dereferenced empty result.
    auto parsed = output::ParseJSON(Get(in, "/api/requests" + query).body);
    return parsed ? *parsed : output::Value();
  }

  std::string project_;
  // Plays the local service behind the tunnel.
  FakePlatform service_;
};

TEST_F(TunnelInspectTest, ShowsRelayedRequestsBehindItsKeyAndReplaysThem) {
  service_.On("POST", "/hook", [](const RecordedRequest& req) {
    return Reply::Json(201, "{\"seen\":" + std::to_string(req.body.size()) + "}");
  });
  service_.On("GET", "/missing", Reply::Text(404, "no"));
  // Port 0 lets the system choose a free port for each listener, so test runs side by side do not
  // collide.
  auto connector =
      Connect({{"ZORI_TUNNEL_INSPECT", "127.0.0.1:0"}, {"ZORI_TUNNEL_METRICS", "127.0.0.1:0"}});
  Inspector in = Addresses(*connector);
  ASSERT_NE(in.port, 0) << connector->err();
  ASSERT_NE(in.metrics_port, 0) << connector->err();

  // The key is traded for a cookie and leaves the address.
  EXPECT_EQ(Get(in, "/?key=" + std::string(64, '0'), "", false).status, 401);
  // Without a cookie the right key earns a redirect to "/", whose address no longer holds the key.
  // HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps browsers from sending it
  // with requests from other sites.
  RawHttpAnswer traded = Get(in, "/?key=" + in.key, "", false);
  EXPECT_EQ(traded.status, 303);
  EXPECT_EQ(traded.Header("Location"), "/");
  EXPECT_EQ(traded.Header("Set-Cookie"), "zori_inspect_" + std::to_string(in.port) + "=" + in.key +
                                             "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(Get(in, "/api/requests", "", false).status, 401);
  // Another name pointed at this address is not us (DNS rebinding).
  RawHttpClient rebound(in.port);
  // The cookie is right here, so the 421 can only come from the Host header.
  EXPECT_EQ(rebound
                .Exchange("GET /api/requests HTTP/1.1\r\nHost: evil.example:" +
                          std::to_string(in.port) + "\r\nCookie: zori_inspect_" +
                          std::to_string(in.port) + "=" + in.key + "\r\n\r\n")
                .status,
            421);

  std::string payload = R"({"event":"paid","amount":3})";
  EXPECT_EQ(Relay("POST", "/hook?x=1", "Authorization: Bearer s3cret\r\n", payload).status, 201);
  EXPECT_EQ(Relay("GET", "/missing").status, 404);

  output::Value list = List(in);
  // The list is newest first, so /missing comes before the earlier /hook. The two references point
  // into list, which is why the later listing goes into a variable of its own.
  ASSERT_TRUE(list.is_array() && list.as_array().size() == 2) << output::WriteCompact(list);
  const output::Value& newest = list.as_array()[0];
  const output::Value& hook = list.as_array()[1];
  EXPECT_EQ(newest.GetString("path"), "/missing");
  EXPECT_EQ(newest.GetString("status_class"), "4xx");
  EXPECT_EQ(hook.GetString("method"), "POST");
  EXPECT_EQ(hook.GetString("query"), "x=1");
  EXPECT_EQ(hook.GetString("tunnel"), "web");
  EXPECT_EQ(output::WriteCompact(hook["status"]), "201");
  EXPECT_EQ(output::WriteCompact(hook["request_bytes"]), std::to_string(payload.size()));
  // Filters: status class and path text.
  EXPECT_EQ(List(in, "?status=2xx").as_array().size(), 1u);
  // The text matches any part of the path: "miss" finds /missing and not /hook.
  EXPECT_EQ(List(in, "?q=miss").as_array().size(), 1u);
  EXPECT_EQ(List(in, "?tunnel=other").as_array().size(), 0u);

  std::string id = output::WriteCompact(hook["id"]);
  auto detail = output::ParseJSON(Get(in, "/api/requests/" + id).body);
  ASSERT_TRUE(detail);
  // The credential is masked unless the call asks for it with reveal=1, while the body is shown in
  // full.
  EXPECT_EQ((*detail)["request_headers"].GetString("Authorization"), "[hidden]");
  EXPECT_EQ((*detail)["request_body"].GetString("text"), payload);
  auto revealed = output::ParseJSON(Get(in, "/api/requests/" + id + "?reveal=1").body);
  EXPECT_EQ((*revealed)["request_headers"].GetString("Authorization"), "Bearer s3cret");

  // Replay needs the page's token, the cookie and our own origin.
  RawHttpAnswer page = Get(in, "/requests/" + id);
  std::smatch m;
  // The token stands in the page's replay form, so it has to be read from there before any replay
  // can be sent.
  ASSERT_TRUE(
      std::regex_search(page.body, m, std::regex(R"re(name="token" value="([0-9a-f]+)")re")))
      << page.body;
  std::string token = m[1];
  // Decoded, this asks for POST /hook?x=2 with the body {"event":"refund"}, an added X-Replayed
  // header, and Authorization still as the page shows it, "[hidden]".
  std::string edited = "token=" + token +
                       "&method=POST&target=%2Fhook%3Fx%3D2"
                       "&headers=Authorization%3A+%5Bhidden%5D%0D%0AX-Replayed%3A+yes"
                       "&body=%7B%22event%22%3A%22refund%22%7D";
  struct Refused {
    std::string why;
    std::string form;
    std::string extra;
    bool cookie;
    int status;
  };
  // The first two cases fail on the token. The rest send the full valid form and differ from the
  // accepted replay in one thing each, so each check is shown to work without the others.
  const Refused refused[] = {
      {"no token", "method=POST", "", true, 403},
      {"wrong token", "token=" + std::string(64, 'a'), "", true, 403},
      {"another origin", edited, "Origin: http://evil.example\r\n", true, 403},
      {"another site", edited, "Sec-Fetch-Site: cross-site\r\n", true, 403},
      {"no cookie", edited, "", false, 401},
  };
  size_t before = service_.requests().size();
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(Post(in, "/requests/" + id + "/replay", r.form, r.extra, r.cookie).status, r.status);
  }
  // The status alone would not show that a refused replay was held back; the service must not have
  // seen it.
  EXPECT_EQ(service_.requests().size(), before);

  RawHttpAnswer replayed = Post(in, "/requests/" + id + "/replay", edited,
                                "Origin: http://127.0.0.1:" + std::to_string(in.port) + "\r\n");
  ASSERT_EQ(replayed.status, 303) << replayed.body;
  RecordedRequest got = service_.requests().back();
  EXPECT_EQ(got.target, "/hook?x=2");
  EXPECT_EQ(got.body, R"({"event":"refund"})");
  // The placeholder "[hidden]" must be turned back into the recorded value, or the service would
  // get the mask as its credential.
  EXPECT_EQ(got.Header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(got.Header("X-Replayed"), "yes");
  output::Value after = List(in);
  // A replay is kept as a request of its own, newest in the list. It links to the original by
  // replay_of, and the redirect leads to its page.
  ASSERT_EQ(after.as_array().size(), 3u);
  EXPECT_EQ("/requests/" + output::WriteCompact(after.as_array()[0]["id"]),
            replayed.Header("Location"));
  EXPECT_EQ(output::WriteCompact(after.as_array()[0]["replay_of"]), id);
  EXPECT_EQ(output::WriteCompact(after.as_array()[0]["status"]), "201");

  // Metrics count what was relayed, not the replay.
  RawHttpClient scrape(in.metrics_port);
  std::string metrics =
      scrape
          .Exchange("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(in.metrics_port) +
                    "\r\n\r\n")
          .body;
  // Only the two relayed requests count, one 2xx and one 4xx. Had the replay been counted, the 2xx
  // line would say 2 and the latency count 3. The newline at the end keeps 1 from matching 10.
  for (const char* line : {
           "zori_tunnel_requests_total{tunnel=\"web\",status_class=\"2xx\"} 1\n",
           "zori_tunnel_requests_total{tunnel=\"web\",status_class=\"4xx\"} 1\n",
           "zori_tunnel_requests_in_flight{tunnel=\"web\"} 0\n",
           "zori_tunnel_connected{tunnel=\"web\"} 1\n",
           "zori_tunnel_dial_attempts_total{tunnel=\"web\"} 1\n",
           "zori_tunnel_local_latency_seconds_count{tunnel=\"web\"} 2\n",
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  // The relayed payload has 27 bytes and GET /missing had no body. The replay's 18 bytes would
  // make it 45.
  EXPECT_NE(metrics.find("zori_tunnel_request_bytes_total{tunnel=\"web\"} " +
                         std::to_string(payload.size()) + "\n"),
            std::string::npos)
      << metrics;
  connector->Signal(SIGINT);
  // An interrupt is a normal way to end the connector, so it must exit with 0 and within the time
  // given.
  EXPECT_EQ(connector->Wait(10s), 0);
}

TEST_F(TunnelInspectTest, ShowsHostileRequestsAsText) {
  // The reply carries markup as well, since response bodies are shown on the page just like
  // request data.
  service_.Default([](const RecordedRequest&) { return Reply::Text(200, "<b>ok</b>"); });
  auto connector = Connect({{"ZORI_TUNNEL_INSPECT", "127.0.0.1:0"}});
  Inspector in = Addresses(*connector);
  ASSERT_NE(in.port, 0) << connector->err();
  // Markup goes in by the path, the query, a header and the body. The last byte, \x01, makes the
  // body count as binary.
  EXPECT_EQ(Relay("POST", "/%3Cscript%3Ealert(1)%3C/script%3E?q=%3Cimg%20src=x%3E",
                  "X-Evil: <script>alert(2)</script>\r\n", "<script>alert(3)</script>\x01")
                .status,
            200);
  std::string id = output::WriteCompact(List(in).as_array().at(0)["id"]);
  for (const std::string& target : {std::string("/"), "/requests/" + id}) {
    RawHttpAnswer page = Get(in, target);
    SCOPED_TRACE(target);
    EXPECT_EQ(page.status, 200);
    // Looks for the injected call and not for any script tag, because the page may load scripts of
    // its own.
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<img"), std::string::npos);
    EXPECT_EQ(page.body.find("<b>ok"), std::string::npos);
    EXPECT_EQ(page.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.Header("X-Frame-Options"), "DENY");
    // The semicolon right after 'self' shows that no other source, such as 'unsafe-inline', is
    // allowed. A browser would then refuse inline script even if some markup got through.
    EXPECT_NE(page.Header("Content-Security-Policy").find("script-src 'self';"), std::string::npos);
  }
  // The body with a control byte is a hex dump; the header is escaped text.
  std::string detail = Get(in, "/requests/" + id).body;
  // These bytes spell <script> in the hex dump.
  EXPECT_NE(detail.find("3c 73 63 72 69 70 74 3e"), std::string::npos) << detail;
  EXPECT_NE(detail.find("&lt;script&gt;alert(2)&lt;/script&gt;"), std::string::npos);
}

TEST_F(TunnelInspectTest, KeepsWithinItsBoundsAndWillNotReplayACutBody) {
  service_.Default([](const RecordedRequest&) { return Reply::Text(200, "ok"); });
  auto connector = Connect({{"ZORI_TUNNEL_INSPECT", "127.0.0.1:0"},
                            {"ZORI_TUNNEL_INSPECT_MAX_REQUESTS", "2"},
                            {"ZORI_TUNNEL_INSPECT_MAX_BODY_MB", "1"}});
  Inspector in = Addresses(*connector);
  ASSERT_NE(in.port, 0) << connector->err();
  for (const char* path : {"/one", "/two", "/three"}) EXPECT_EQ(Relay("GET", path).status, 200);
  output::Value list = List(in);
  // With room for two requests, the third pushes out the oldest, /one, so /two is now last in the
  // list.
  ASSERT_EQ(list.as_array().size(), 2u);
  EXPECT_EQ(list.as_array()[1].GetString("path"), "/two");

  // This is 1572864 bytes, one and a half times the 1 MB allowed for bodies.
  std::string big((3 << 20) / 2, 'x');
  EXPECT_EQ(Relay("POST", "/big", "", big).status, 200);
  list = List(in);
  ASSERT_EQ(list.as_array().size(), 1u);  // the budget holds the one cut body only
  std::string id = output::WriteCompact(list.as_array()[0]["id"]);
  // The size reported is that of the request as sent, not of the part that was kept.
  EXPECT_EQ(output::WriteCompact(list.as_array()[0]["request_bytes"]), std::to_string(big.size()));
  auto detail = output::ParseJSON(Get(in, "/api/requests/" + id).body);
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["request_body"]["cut"].as_bool(), true);
  // Exactly 1048576 bytes are kept, which uses up the whole budget for bodies.
  EXPECT_EQ((*detail)["request_body"].GetString("text").size(), size_t{1} << 20);

  std::string page = Get(in, "/requests/" + id).body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(name="token" value="([0-9a-f]+)")re")));
  size_t before = service_.requests().size();
  // The token and cookie are valid, so the 409 is about the cut body: replaying it would send the
  // service something other than the original request.
  EXPECT_EQ(Post(in, "/requests/" + id + "/replay", "token=" + std::string(m[1])).status, 409);
  EXPECT_EQ(service_.requests().size(), before);
}

TEST_F(TunnelInspectTest, MetricsAloneShowNoRequests) {
  service_.Default([](const RecordedRequest&) { return Reply::Text(503, "busy"); });
  auto connector = Connect({{"ZORI_TUNNEL_METRICS", "127.0.0.1:0"}});
  Inspector in = Addresses(*connector);
  ASSERT_NE(in.metrics_port, 0) << connector->err();
  // Only metrics were asked for, so no inspector address may be printed.
  EXPECT_EQ(in.port, 0);
  EXPECT_EQ(Relay("GET", "/x").status, 503);
  auto get = [&](const std::string& target) {
    RawHttpClient client(in.metrics_port);
    return client.Exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(in.metrics_port) + "\r\n\r\n");
  };
  std::string metrics = get("/metrics").body;
  EXPECT_NE(metrics.find("zori_tunnel_requests_total{tunnel=\"web\",status_class=\"5xx\"} 1\n"),
            std::string::npos)
      << metrics;
  // The metrics port asks for no key, so the inspector's paths must not answer on it.
  for (const char* other : {"/", "/api/requests", "/events"}) EXPECT_EQ(get(other).status, 404);
}

TEST_F(TunnelInspectTest, RefusesAddressesOffThisMachineBeforeConnecting) {
  // A wildcard address, an outside address and a host name are all refused, and so is a loopback
  // address without a port.
  for (const char* bad : {"0.0.0.0:4040", "192.0.2.1:4040", "example.com:4040", "127.0.0.1"}) {
    SCOPED_TRACE(bad);
    RunOptions options = ZoriOptions();
    options.env["ZORI_TUNNEL_INSPECT"] = bad;
    RunResult r = RunProcess({"tunnel", "connect"}, options);
    EXPECT_EQ(r.status, 1);
    // Empty standard output shows that the run stopped before it reported any connection.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Error: ZORI_TUNNEL_INSPECT: "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zori::testing
