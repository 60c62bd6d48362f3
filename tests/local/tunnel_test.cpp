// Tunnels against the real local platform: the records, and requests to a
// tunnel's own origin relayed by a running `zori tunnel connect` to a
// service on this machine and back.

#include <csignal>
#include <future>
#include <thread>

#include "local/local_platform.h"
#include "output/json.h"
#include "support/fake_platform.h"
#include "support/raw_connector.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;

using Relayed = RawHttpAnswer;

// Drives the command line, a local server and a background connector against each other. A request
// made by `Public` enters at the server's port with a Host header that names the tunnel and
// project, goes through the connector process to `service_`, and its answer comes back the same
// way. `SetUp` must run first because the project id is part of that host name. A relay test then
// sets up `service_`, creates the tunnel with its port and calls `Connect`; a request sent before
// that gets an error from the server itself.
class LocalTunnelTest : public LocalTest {
 protected:
  void SetUp() override {
    Register("alice");
    RunResult r = Zori({"project", "create", "demo", "--use"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Read back from the stored credentials, where `--use` has made the new project the active
    // one. An empty id would give every later Host header a wrong name, so setup stops here
    // instead.
    project_ = CredsField("active_project_id");
    ASSERT_FALSE(project_.empty());
  }

  // A request to the tunnel's own origin, unsigned, as anyone would send it.
  Relayed Public(const std::string& method, const std::string& tunnel, const std::string& rest,
                 const std::string& body = "", const std::string& headers = "") {
    // The Host header alone picks the tunnel: tunnel `web` in project `p1` on port 4000 gives
    // `web--p1.localhost:4000`. An empty `rest` becomes `/`. Each line in `headers` must end with
    // its own CRLF, since Content-Length follows it directly.
    RawHttpClient client(std::stoi(server_->port()));
    return client.Exchange(method + " " + (rest.empty() ? "/" : rest) +
                               " HTTP/1.1\r\nHost: " + tunnel + "--" + project_ +
                               ".localhost:" + server_->port() + "\r\n" + headers +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                           20s);
  }

  // `zori tunnel connect` in the background, connected when this returns.
  std::unique_ptr<BackgroundProcess> Connect(const std::string& tunnel, int times = 1) {
    auto connector = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"tunnel", "connect", "--tunnel", tunnel}, ZoriOptions());
    // EXPECT rather than ASSERT, because a function that returns a value cannot use a fatal
    // assertion. If the connector never reports in, the failure shows its output and the caller
    // still gets the process.
    EXPECT_TRUE(connector->WaitForOut("[" + tunnel + "] Connected", 10s, times))
        << connector->out() << connector->err();
    return connector;
  }

  output::Value Tunnel(const std::string& name) {
    // Output that is not JSON gives a default Value, so the caller's checks run on that instead of
    // on an empty result.
    auto parsed = output::ParseJSON(Ok({"tunnel", "get", name}).out);
    return parsed ? *parsed : output::Value();
  }

  std::string project_;
  FakePlatform service_;  // the service on "this machine" behind the tunnel
};

TEST_F(LocalTunnelTest, RecordsAreKeptAndChecked) {
  std::string address = "127.0.0.1:" + std::to_string(service_.port());
  RunResult created = Ok({"tunnel", "create", "web", "--address", address});
  EXPECT_NE(created.out.find("\"redirect_address\": \"" + address + "\""), std::string::npos)
      << created.out;
  EXPECT_NE(created.out.find("\"connected\": false"), std::string::npos);

  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  const Refused refused[] = {
      {{"tunnel", "create", "web", "--address", address}, "tunnel already exists: web"},
      {{"tunnel", "create", "a/b", "--address", address}, "tunnel names are 1 to 63"},
      {{"tunnel", "create", "x", "--address", "http://127.0.0.1:80"}, "redirect_address must be"},
      {{"tunnel", "create", "x", "--address", ""}, "redirect_address must be"},
      {{"tunnel", "create", "x", "--address", "127.0.0.1:99999"}, "redirect_address must be"},
      {{"tunnel", "update", "web", "--address", "127.0.0.1"}, "redirect_address must be"},
      {{"tunnel", "get", "nope"}, "tunnel not found: nope"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    // `Zori` and not `Ok`, since these commands must fail. The error text is looked for in `out`;
    // `err` is only printed to help when the check fails.
    RunResult r = Zori(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out << r.err;
  }

  Ok({"tunnel", "update", "web", "--address", "localhost:8081"});
  // Restarting between the update and the read shows that the new address was stored and not just
  // held in the server's memory.
  Restart();
  EXPECT_EQ(Tunnel("web").GetString("redirect_address"), "localhost:8081");
  RunResult list = Ok({"tunnel", "list"});
  EXPECT_NE(list.out.find("web "), std::string::npos) << list.out;

  // Another user sees nothing of the project.
  Register("bob", "bob");
  // Bob names alice's project outright and is told that the project is not found, so the answer
  // does not reveal that the project or its tunnel exists.
  RunResult other = Zori({"tunnel", "get", "web", "--project", project_}, "bob");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.out.find("project not found"), std::string::npos) << other.out;

  Ok({"tunnel", "delete", "web"});
  EXPECT_EQ(Zori({"tunnel", "get", "web"}).status, 1);
  // Read after the delete: the audit entries must outlive the tunnel they are about.
  RunResult audit = Ok({"audit", "list"});
  for (const char* op : {"create_tunnel", "update_tunnel", "delete_tunnel"}) {
    EXPECT_NE(audit.out.find(op), std::string::npos) << op << "\n" << audit.out;
  }
}

TEST_F(LocalTunnelTest, RelaysPublicRequestsThroughTheConnector) {
  // The handler is registered under the path as it is encoded on the wire. It echoes the body, the
  // raw query and the X-Test header (under the key `agent`), so a single answer shows whether all
  // three came through the relay.
  service_.On("POST", "/hook/a%20b", [](const RecordedRequest& req) {
    Reply reply = Reply::Json(201, "{\"got\":\"" + req.body + "\",\"query\":\"" + req.raw_query +
                                       "\",\"agent\":\"" + req.Header("X-Test") + "\"}");
    reply.headers.emplace_back("Set-Cookie", "a=1");
    reply.headers.emplace_back("Set-Cookie", "b=2");
    return reply;
  });
  service_.On("GET", "/", Reply::Text(200, "home"));
  Ok({"tunnel", "create", "web", "--address", "127.0.0.1:" + std::to_string(service_.port())});

  // Before a connector is attached the public path says so.
  Relayed early = Public("GET", "web", "/");
  // A known tunnel with nobody attached gives 502, an unknown one gives 404; the two cases must
  // stay apart.
  EXPECT_EQ(early.status, 502);
  EXPECT_NE(early.body.find("has no connector"), std::string::npos) << early.body;
  EXPECT_EQ(Public("GET", "nope", "/").status, 404);

  auto connector = Connect("web");
  output::Value live = Tunnel("web");
  EXPECT_TRUE(live["connected"].is_bool() && live["connected"].as_bool()) << live.GetString("name");
  EXPECT_EQ(live.GetString("client_ip"), "127.0.0.1");

  // `%20` and `%2F` are here to catch a relay that decodes: a decoded query would reach the
  // service as `y=/`.
  Relayed hook = Public("POST", "web", "/hook/a%20b?x=1&y=%2F", "payload", "X-Test: yes\r\n");
  EXPECT_EQ(hook.status, 201);
  EXPECT_EQ(hook.body, "{\"got\":\"payload\",\"query\":\"x=1&y=%2F\",\"agent\":\"yes\"}");
  EXPECT_EQ(hook.Header("Content-Type"), "application/json");
  EXPECT_EQ(hook.Header("Set-Cookie"), "a=1");  // the connector keeps the first value
  // The hook request is the first that the service has seen, because the 502 and the 404 above
  // were answered before reaching it.
  RecordedRequest seen = service_.requests().front();
  EXPECT_EQ(seen.target, "/hook/a%20b?x=1&y=%2F");
  EXPECT_EQ(seen.Header("X-Forwarded-For"), "127.0.0.1");

  Relayed home = Public("GET", "web", "");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "home");
  // Whatever the local service answers passes unchanged, errors included.
  Relayed missing = Public("GET", "web", "/missing");
  EXPECT_EQ(missing.status, 404);

  // Deleting the tunnel drops its connector, which then retries.
  Ok({"tunnel", "delete", "web"});
  EXPECT_TRUE(connector->WaitForOut("[web] Disconnected", 10s)) << connector->out();
  EXPECT_EQ(Public("GET", "web", "/").status, 404);
  connector->Signal(SIGINT);
  // The connector is still without its tunnel here, and an interrupt must end it with status 0 all
  // the same.
  EXPECT_EQ(connector->Wait(10s), 0);
}

TEST_F(LocalTunnelTest, RequestsInFlightAreAnsweredWhenTheConnectorGoes) {
  std::promise<void> arrived;
  // A promise may be set only once and throws the second time, so this flag lets just the first
  // call of the handler report its arrival.
  std::atomic<bool> signalled{false};
  // The service holds its answer until the caller has had the 502 (or a
  // generous bound has passed), so the connector is gone before it answers.
  std::promise<void> answered;
  // Shared and captured by value, so that every call of the handler can wait on its own copy.
  std::shared_future<void> released = answered.get_future().share();
  service_.On("GET", "/slow", [&, released](const RecordedRequest&) {
    if (!signalled.exchange(true)) arrived.set_value();
    released.wait_for(10s);
    return Reply::Text(200, "late");
  });
  Ok({"tunnel", "create", "web", "--address", "127.0.0.1:" + std::to_string(service_.port())});
  auto connector = Connect("web");

  // `Public` blocks until it has an answer, so it needs its own thread. Without
  // `std::launch::async` the call could be put off until `get()`, and the request would not be
  // sent before the kill.
  auto pending = std::async(std::launch::async, [&] { return Public("GET", "web", "/slow"); });
  // The kill must come after the request has reached the service. Any earlier and the server could
  // find no connector at all, which is a different 502.
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  connector->Signal(SIGKILL);
  Relayed r = pending.get();
  // Released only once the caller has its answer, so the 502 cannot be a race with the service's
  // `late`.
  answered.set_value();
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("went away before answering"), std::string::npos) << r.body;
  EXPECT_FALSE(Tunnel("web")["connected"].as_bool());
}

TEST_F(LocalTunnelTest, TheNewestConnectorServesAndTheOlderTakesOver) {
  service_.On("GET", "/", Reply::Text(200, "ok"));
  Ok({"tunnel", "create", "web", "--address", "127.0.0.1:" + std::to_string(service_.port())});
  auto first = Connect("web");
  auto second = Connect("web");
  EXPECT_EQ(Public("GET", "web", "/").body, "ok");
  second->Signal(SIGKILL);
  // Waits for the killed process to be gone, so that the requests below are not sent while it is
  // still running.
  second->Wait(10s);
  // The first connector is still attached and takes the next request.
  Relayed r;
  // The server may need a moment to notice the lost connector, so other answers are put up with
  // for up to 50 tries, 100 ms apart, about 5 seconds of pauses.
  for (int i = 0; i < 50 && r.status != 200; ++i) {
    r = Public("GET", "web", "/");
    if (r.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200) << r.body;
  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(10s), 0);
}

TEST_F(LocalTunnelTest, DialWithoutWebSocketOrProofIsRefused) {
  // Nothing has to listen at this address, as no request is relayed in this test.
  Ok({"tunnel", "create", "web", "--address", "127.0.0.1:1"});
  std::string path = "/projects/" + project_ + "/tunnels/web/ws";
  RawReply bare = Unsigned("GET", path);
  EXPECT_EQ(bare.status, 401) << bare.body;
  // A connector of a user who is not a member is refused at the list.
  Register("bob", "bob");
  // No `--tunnel` is given, so the command first asks for the project's tunnels. Bob gets 404
  // there, the same as for a project that does not exist.
  RunResult other = Zori({"tunnel", "connect", "--project", project_}, "bob");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("Failed to list tunnels: HTTP 404"), std::string::npos) << other.err;
}

}  // namespace
}  // namespace zori::testing
