/*
 * Runs the tunnel commands of the program as separate processes and checks their output, exit
 * status and traffic. The record commands and the connector's start-up failures talk to a fake
 * platform over plain HTTP. The running connector is tested between two fakes: a tunnel server
 * that serves the tunnel list, takes the WebSocket dials and pushes requests, and a local service
 * that answers them. A typical test registers local routes, starts the connector and waits until
 * it is connected, pushes messages, waits for the number of answers it expects and then stops the
 * process with a signal. Raw socket servers stand in where a test needs malformed, cut-off,
 * proxied or TLS traffic.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "client/http.h"
#include "client/keys.h"
#include "output/json.h"
#include "support/background_process.h"
#include "support/e2e.h"
#include "support/fake_tunnel_server.h"
#include "support/raw_server.h"
#include "support/wait.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;

// Shared by the whole command group: the same line is expected from the record commands and from
// the connector when no project resolves.
const char* const kNoProject =
    "no active project; use --project <id> or run: zori project use <id>\n";

// ---------------------------------------------------------------------------
// Tunnel records

class TunnelTest : public E2eTest {};

// The two records differ in their keys: "api" has neither connected_at nor client_ip, and those
// cells print as <nil> instead of shifting the row. Cells are padded to the widest of their
// column, the last column included, which is why the CREATED_AT heading ends in ten spaces (10
// characters against timestamps of 20).
TEST_F(TunnelTest, ListPrintsTheTableAndIgnoresExtraArguments) {
  auto creds = Login();
  platform_.On("GET", "/projects/proj1/tunnels",
               Reply::Json(200, R"([{"name":"web","redirect_address":"127.0.0.1:5000",)"
                                R"("connected":true,"connected_at":"2024-05-01T10:00:00Z",)"
                                R"("client_ip":"10.0.0.7","created_at":"2024-04-01T09:00:00Z"},)"
                                R"({"name":"api","redirect_address":"localhost:8080",)"
                                R"("connected":false,"created_at":"2024-04-02T09:00:00Z"}])"));
  RunResult r = Run({"tunnel", "list", "extra", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      "NAME  REDIRECT_ADDRESS  CONNECTED  CONNECTED_AT          CLIENT_IP  CREATED_AT          \n"
      "----  ----------------  ---------  --------------------  ---------  --------------------\n"
      "web   127.0.0.1:5000    true       2024-05-01T10:00:00Z  10.0.0.7   2024-04-01T09:00:00Z\n"
      "api   localhost:8080    false      <nil>                 <nil>      2024-04-02T09:00:00Z\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.target, "/projects/proj1/tunnels");
  EXPECT_TRUE(Signed(req, "/projects/proj1/tunnels", creds.PublicKey));
}

// A successful reply that is not a list counts as an empty one, with status 0. A refused listing
// is different: nothing on standard output, the status and raw body on standard error, exit status
// 1.
TEST_F(TunnelTest, ListOfSomethingElseShowsNoResultsAndErrorsFail) {
  Login();
  platform_.On("GET", "/projects/proj1/tunnels", Reply::Json(200, R"({"tunnels":[]})"));
  RunResult r = Run({"tunnel", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "(no results)\n");

  platform_.On("GET", "/projects/other/tunnels", Reply::Json(403, R"({"error":"forbidden"})"));
  r = Run({"tunnel", "list", "--project", "other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 403: {\"error\":\"forbidden\"}\n");
}

TEST_F(TunnelTest, CreateSendsTheNameAndTheAddressAsTyped) {
  Login();
  platform_.On("POST", "/projects/proj1/tunnels",
               Reply::Json(201, R"({"name":"web","redirect_address":"x","id":"t1"})"));
  // An empty address is a value like any other here and travels as "". The route is registered
  // once before the loop, so Clear has to drop the recorded requests while the route stays; Single
  // then sees just this round's request.
  for (std::string address : {"127.0.0.1:5000", ""}) {
    SCOPED_TRACE(address);
    platform_.Clear();
    RunResult r = Run({"tunnel", "create", "web", "--address", address});
    EXPECT_EQ(r.status, 0) << r.err;
    // The printed keys are sorted: the reply has name, redirect_address, id and the output starts
    // with id.
    EXPECT_EQ(r.out,
              "{\n  \"id\": \"t1\",\n  \"name\": \"web\",\n  \"redirect_address\": \"x\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, R"({"name":"web","redirect_address":")" + address + R"("})");
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
}

// The counterpart of the empty address above: leaving the flag out altogether fails before a
// request is made, as the count of 0 shows.
TEST_F(TunnelTest, CreateWithoutAddressIsRefusedByTheFramework) {
  Login();
  RunResult r = Run({"tunnel", "create", "web"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: required flag(s) \"address\" not set\nUsage:\n")) << r.err;
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(TunnelTest, UpdateSendsOnlyTheAddressAndNothingWhenItIsEmpty) {
  Login();
  platform_.On("PATCH", "/projects/proj1/tunnels/web",
               Reply::Json(200, R"({"name":"web","redirect_address":"127.0.0.1:6000"})"));
  RunResult r = Run({"tunnel", "update", "web", "--address", "127.0.0.1:6000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"web\",\n  \"redirect_address\": \"127.0.0.1:6000\"\n}\n");
  EXPECT_EQ(platform_.Single().body, R"({"redirect_address":"127.0.0.1:6000"})");

  // Update treats a missing flag and an empty one alike, unlike create. Both end with status 0, a
  // notice on standard error and no request.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tunnel", "update", "web"},
        std::vector<std::string>{"tunnel", "update", "web", "--address="}}) {
    platform_.Clear();
    r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Nothing to update.\n");
    EXPECT_EQ(platform_.count(), 0u);
  }
}

// The name goes into the path. A 204 has no body to print, so the delete reports "Done."; a 404 on
// get prints the platform's JSON on standard output and fails through the exit status, where a
// refused list writes to standard error instead.
TEST_F(TunnelTest, GetAndDeleteAddressTheTunnelByName) {
  Login();
  platform_.On("GET", "/projects/proj1/tunnels/web", Reply::Json(200, R"({"name":"web"})"));
  platform_.On("DELETE", "/projects/proj1/tunnels/web", Reply{204, "", {}});
  platform_.On("GET", "/projects/proj1/tunnels/gone",
               Reply::Json(404, R"({"error":"no such tunnel"})"));

  RunResult r = Run({"tunnel", "get", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"web\"\n}\n");
  r = Run({"tunnel", "delete", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  r = Run({"tunnel", "get", "gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"no such tunnel\"\n}\n");

  auto reqs = platform_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The second recorded request is the delete. It carries no body, and so no Content-Type either.
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
}

// Both counts, too few and too many, are refused before the platform is contacted.
TEST_F(TunnelTest, WrongArgumentCountsAreFrameworkErrors) {
  Login();
  RunResult r = Run({"tunnel", "get"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: accepts 1 arg(s), received 0\n")) << r.err;
  r = Run({"tunnel", "delete", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: accepts 1 arg(s), received 2\n")) << r.err;
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(TunnelTest, EveryCommandStopsWhenNoProjectResolves) {
  // Logged in but with an empty project, so credentials are present and the missing project is the
  // one reason left to stop. The connector is in the list too: it resolves the project before
  // asking for tunnels.
  Login("alice", "");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"tunnel", "list"},
           {"tunnel", "create", "web", "--address", "127.0.0.1:5000"},
           {"tunnel", "get", "web"},
           {"tunnel", "update", "web", "--address", "127.0.0.1:5000"},
           {"tunnel", "delete", "web"},
           {"tunnel", "connect"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoProject);
  }
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(TunnelTest, ProjectFlagChoosesTheProject) {
  Login();
  platform_.On("GET", "/projects/p2/tunnels/web", Reply::Json(200, "{}"));
  // The login stores proj1, so a request to p2 proves that the flag wins over the stored project.
  RunResult r = Run({"tunnel", "get", "web", "--project", "p2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().path, "/projects/p2/tunnels/web");
}

// ---------------------------------------------------------------------------
// Connector start-up: every failure ends the process before any dial.

TEST_F(TunnelTest, ConnectStartupFailuresEndWithStatusOne) {
  const std::string list = "/projects/proj1/tunnels";
  const std::string kNone =
      "No tunnels found. Create one with: zori tunnel create <name> --address <host:port>\n";
  const std::string one = R"([{"name":"web","redirect_address":"127.0.0.1:5000"}])";
  int closed = ClosedPort();
  // One start-up that must fail: whether credentials exist, what the listing returns, extra
  // arguments and the exact error. For the reply that is not JSON the text is taken from the
  // parser itself, so the test pins the prefix and not the parser's wording. The last case also
  // shows that names are matched by case: "Web" does not select "web".
  struct Case {
    std::string name;
    bool login;
    Reply reply;
    std::vector<std::string> extra;
    std::string err;
  } cases[] = {
      {"no credentials",
       false,
       Reply::Json(200, one),
       {},
       "Not logged in: no credentials found; run: zori auth register --profile <name>\n"},
      {"listing refused",
       true,
       Reply::Text(500, "boom"),
       {},
       "Failed to list tunnels: HTTP 500: boom\n"},
      {"list not JSON",
       true,
       Reply::Text(200, "<html>"),
       {},
       "Failed to parse tunnels: " + output::ParseJSON("<html>").error().message + "\n"},
      {"list of another shape",
       true,
       Reply::Json(200, R"({"tunnels":[]})"),
       {},
       "Failed to parse tunnels: json: cannot unmarshal object into a list of tunnels\n"},
      {"no tunnels", true, Reply::Json(200, "[]"), {}, kNone},
      {"null list", true, Reply::Json(200, "null"), {}, kNone},
      {"filter matches none", true, Reply::Json(200, one), {"--tunnel", "Web"}, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Credentials of the round before would survive on disk, and the "no credentials" case must
    // not depend on its place in the table. The route is registered anew for each round because
    // the reply differs.
    std::filesystem::remove_all(home_ / ".zori");
    if (c.login) Login();
    platform_.Clear();
    platform_.On("GET", list, c.reply);
    std::vector<std::string> args{"tunnel", "connect"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // A stored key that does not parse already fails the signed listing.
  client::Credentials creds = Login();
  creds.PrivateKey = "garbage";
  WriteTextFile(CredsFile(), client::SerializeCredentials(creds), 0600);
  platform_.On("GET", list, Reply::Json(200, one));
  RunResult r = Run({"tunnel", "connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to list tunnels: failed to decode PEM block\n");

  // Environment-only credentials list unsigned, then have no key at all.
  std::filesystem::remove_all(home_ / ".zori");
  env_["ZORI_BASE_URL"] = platform_.base_url();
  env_["ZORI_PROJECT_ID"] = "proj1";
  r = Run({"tunnel", "connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to parse private key: failed to decode PEM block\n");

  // The same environment pointed at a port without a listener: the listing cannot connect, and its
  // transport error is passed on with the full URL and address.
  env_["ZORI_BASE_URL"] = "http://127.0.0.1:" + std::to_string(closed);
  r = Run({"tunnel", "connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to list tunnels: Get \"http://127.0.0.1:" + std::to_string(closed) +
                       "/projects/proj1/tunnels\": dial tcp 127.0.0.1:" + std::to_string(closed) +
                       ": connect: connection refused\n");
}

// ---------------------------------------------------------------------------
// The running connector, against the fake platform's tunnel side and a
// local service on loopback.

class TunnelConnectTest : public E2eTest {
 protected:
  // Short waits in milliseconds, passed to the connector through its environment: 200 between
  // dials, 3000 for a handshake, 2000 for a local exchange. A test may replace them up to the
  // moment it starts the process; messages such as "retrying in 200ms" follow from these numbers.
  TunnelConnectTest() { env_["ZORI_TUNNEL_TEST_TIMINGS"] = "retry=200,handshake=3000,local=2000"; }

  // Logs in, then rewrites the credentials file with the tunnel server as the base URL, so that
  // both the listing and the dials go there. The returned credentials hold the public key that
  // signature checks need. Call it before Connect: the process reads the file when it starts.
  client::Credentials LoginAtServer() {
    client::Credentials creds = Login();
    creds.BaseURL = server_.base_url();
    WriteTextFile(CredsFile(), client::SerializeCredentials(creds), 0600);
    return creds;
  }

  std::string LocalAddress() const { return "127.0.0.1:" + std::to_string(local_.port()); }

  // Starts `zori tunnel connect` for the given tunnels and waits until
  // every one of them is connected.
  std::unique_ptr<BackgroundProcess> Connect(
      const std::vector<std::pair<std::string, std::string>>& tunnels,
      const std::vector<std::string>& extra = {}, int expect_connected = -1) {
    // The list is served before the process starts, because the connector fetches it first and
    // ends when it is empty. Tunnels are a vector of pairs, not a map, so a test can list the same
    // name twice.
    output::Array list;
    for (const auto& [name, address] : tunnels) {
      // Filled key by key: g++ 12 warns of an uninitialised variant when the
      // object is written as one braced temporary here.
      output::Object entry;
      entry.emplace("name", name);
      entry.emplace("redirect_address", address);
      list.emplace_back(std::move(entry));
    }
    server_.ServeTunnelList("proj1", output::WriteCompact(output::Value(list)));
    std::vector<std::string> args{"tunnel", "connect"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.env = env_;
    options.cwd = cwd_;
    auto process = std::make_unique<BackgroundProcess>(args, options);
    // A negative count means all the tunnels given. Tests in which some tunnels cannot connect, or
    // are left out by a flag, pass the smaller number; 0 is for a platform that refuses the dials.
    int want = expect_connected < 0 ? static_cast<int>(tunnels.size()) : expect_connected;
    EXPECT_TRUE(process->WaitForOut("] Connected\n", 5s, want))
        << "out: " << process->out() << "\nerr: " << process->err();
    // The server takes a connection on only just after the client sees it.
    EXPECT_TRUE(server_.WaitForConnections(static_cast<size_t>(want), 5s));
    return process;
  }

  // Builds the message the platform sends down a tunnel for one request. The id comes back in the
  // answer and is how tests pair the two. The body is placed as given, so a caller with real
  // content must encode it as Base64 first.
  static std::string RequestMessage(const std::string& id, const std::string& method,
                                    const std::string& path, const std::string& query = "",
                                    const output::Object& headers = {},
                                    const std::string& body = "") {
    return output::WriteCompact(output::Object{{"id", output::Value(id)},
                                               {"method", output::Value(method)},
                                               {"path", output::Value(path)},
                                               {"query", output::Value(query)},
                                               {"headers", output::Value(headers)},
                                               {"body", output::Value(body)}});
  }

  // The error text of a 502 answer.
  static std::string ErrorOf(const output::Value& answer) {
    EXPECT_EQ(answer["status"].as_number(), 502);
    EXPECT_EQ(answer["headers"].as_object().size(), 1u);
    EXPECT_EQ(answer["headers"].GetString("Content-Type"), "application/json");
    auto doc = output::ParseJSON(BodyOf(answer));
    EXPECT_TRUE(doc && doc->is_object() && doc->as_object().size() == 1);
    return doc ? doc->GetString("error") : "";
  }

  // Compares the path as received, still percent-encoded and without its query, so "/a%20b/c"
  // finds a request whose target was "/a%20b/c?x=1&y=%2F".
  std::vector<RecordedRequest> LocalRequestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : local_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // A clean stop is status 0 within five seconds and the shutdown notice as the very last output,
  // which also rules out a late reconnect line. Tests call it last; those that read the whole
  // standard error afterwards rely on the process being gone.
  void StopWith(BackgroundProcess& process, int sig) {
    process.Signal(sig);
    auto status = process.Wait(5s);
    ASSERT_TRUE(status.has_value()) << process.out();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(process.out().ends_with("\nShutting down tunnels...\n")) << process.out();
  }

  // The two ends of the relay: server_ plays the platform and local_ the service that tunnels
  // forward to. Handlers of local_ may wait on server_, as the slow ones do.
  FakeTunnelServer server_;
  FakePlatform local_;
};

TEST_F(TunnelConnectTest, DialsEveryTunnelSignedAndStopsOnInterrupt) {
  client::Credentials creds = LoginAtServer();
  // No request is relayed in this test, so the second tunnel can point at localhost:9 without
  // anything listening: connecting a tunnel does not touch its local address.
  auto process = Connect({{"a", LocalAddress()}, {"b", "localhost:9"}});
  std::string host = "127.0.0.1:" + std::to_string(server_.port());
  std::string out = process->out();
  EXPECT_TRUE(out.starts_with("Connecting 2 tunnel(s)...\n")) << out;
  EXPECT_NE(out.find("[a] Connecting to " + host + " \u2192 " + LocalAddress() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[b] Connecting to " + host + " \u2192 localhost:9\n"), std::string::npos);
  EXPECT_NE(out.find("[a] Connected\n"), std::string::npos);
  EXPECT_NE(out.find("[b] Connected\n"), std::string::npos);

  auto dials = server_.dials();
  ASSERT_EQ(dials.size(), 2u);
  std::set<std::string> paths;
  // The dials arrive in no fixed order, so the paths are collected in a set and each dial is
  // checked by itself.
  for (const auto& dial : dials) {
    paths.insert(dial.path);
    auto params = client::ParseQuery(dial.raw_query);
    ASSERT_EQ(params.size(), 3u) << dial.raw_query;
    EXPECT_EQ(params[0].first, "signature");
    EXPECT_EQ(params[1].first, "timestamp");
    EXPECT_EQ(params[2], (std::pair<std::string, std::string>{"username", "alice"}));
    // What the signature covers, one item per line: the method, the path without the query, the
    // timestamp from the query and the SHA-256 of the empty body. For tunnel a the second line is
    // /projects/proj1/tunnels/a/ws. The username is outside the signed text.
    std::string message =
        "GET\n" + dial.path + "\n" + params[1].second + "\n" + OpenSslSha256Hex("");
    EXPECT_TRUE(VerifyEd25519(creds.PublicKey, message, params[0].second)) << message;
    // The query is the whole proof; the handshake carries its own headers only.
    std::set<std::string> names;
    for (const auto& [name, value] : dial.headers) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                            "Sec-WebSocket-Version"}));
    EXPECT_EQ(dial.Header("Host"), host);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/projects/proj1/tunnels/a/ws",
                                          "/projects/proj1/tunnels/b/ws"}));
  // The listing is an ordinary signed request, recorded apart from the dials. It is made once,
  // however many tunnels there are.
  auto listing = server_.http_requests();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_TRUE(Signed(listing[0], "/projects/proj1/tunnels", creds.PublicKey));

  StopWith(*process, SIGINT);
  EXPECT_EQ(process->err(), "");
}

TEST_F(TunnelConnectTest, TracedDialShowsTheUrlWithoutItsSignature) {
  env_["ZORI_DEBUG"] = "1";
  LoginAtServer();
  auto process = Connect({{"a", LocalAddress()}});
  // The process is stopped before its trace is read, so standard error is complete by then.
  StopWith(*process, SIGINT);
  auto dials = server_.dials();
  ASSERT_EQ(dials.size(), 1u);
  const std::string& query = dials[0].raw_query;
  auto params = client::ParseQuery(query);
  ASSERT_EQ(params.size(), 3u) << query;
  std::string err = process->err();
  // The expected URL is built from the query really dialled: its first parameter is replaced by
  // signature=REDACTED and everything after the first "&" stays, so the timestamp and the username
  // are still shown.
  std::string url = "ws://127.0.0.1:" + std::to_string(server_.port()) +
                    "/projects/proj1/tunnels/a/ws?signature=REDACTED&" +
                    query.substr(query.find('&') + 1);
  EXPECT_NE(err.find("zori: > GET " + url + " profile=(default) signed\nzori: < 101 0 bytes "),
            std::string::npos)
      << err;
  // The signature is looked for in both its forms, as written in the query and as decoded.
  // Percent-encoding can make them differ, and one check alone could miss the other.
  EXPECT_EQ(err.find(query.substr(0, query.find('&'))), std::string::npos) << err;
  EXPECT_EQ(err.find(params[0].second), std::string::npos) << err;
}

TEST_F(TunnelConnectTest, TunnelFlagConnectsOnlyThatTunnelAndTermStops) {
  LoginAtServer();
  // Two tunnels are listed and one is selected, so the wait is for a single connection. The
  // heading counts the selected tunnels, not the listed ones.
  auto process = Connect({{"a", LocalAddress()}, {"b", LocalAddress()}}, {"--tunnel", "b"}, 1);
  EXPECT_TRUE(process->out().starts_with("Connecting 1 tunnel(s)...\n")) << process->out();
  auto dials = server_.dials();
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].path, "/projects/proj1/tunnels/b/ws");
  StopWith(*process, SIGTERM);
}

TEST_F(TunnelConnectTest, RefusedHandshakesAreRetriedWithAFreshSignature) {
  // Timestamps count whole seconds: a pause of more than one shows that
  // every dial is signed anew.
  env_["ZORI_TUNNEL_TEST_TIMINGS"] = "retry=1100,handshake=3000";
  LoginAtServer();
  server_.RejectHandshakes(401);
  // No tunnel can connect while the platform answers 401, hence the expected count of 0; the test
  // waits for the failure lines instead.
  auto process = Connect({{"web", LocalAddress()}}, {}, 0);
  const std::string failed =
      "[web] Connection failed: websocket: bad handshake (HTTP 401) \u2014 retrying in 1100ms\n";
  // Two failure lines mean that at least two dials were made, so both entries read below exist.
  ASSERT_TRUE(process->WaitForErr(failed, 5s, 2)) << process->err();
  auto dials = server_.dials();
  ASSERT_GE(dials.size(), 2u);
  auto first = client::ParseQuery(dials[0].raw_query);
  auto second = client::ParseQuery(dials[1].raw_query);
  // With 1100 ms between dials the whole-second timestamps must differ. With the usual 200 ms two
  // dials could fall in the same second and the strict comparison would fail by chance.
  EXPECT_LT(std::stoll(first[1].second), std::stoll(second[1].second));
  EXPECT_NE(first[0].second, second[0].second);

  // Once the platform takes the dial again, the connector is back.
  server_.RejectHandshakes(0);
  EXPECT_TRUE(process->WaitForOut("[web] Connected\n", 5s)) << process->out();
  StopWith(*process, SIGINT);
}

// "%zz" is no valid escape, so the URL cannot be built. That tunnel gives its reason once on
// standard error and does not dial, while the two named "web" connect. The heading still counts
// all three.
TEST_F(TunnelConnectTest, AnUnusableNameEndsOnlyItsOwnLoop) {
  LoginAtServer();
  // Tunnels of the same name each get a loop of their own.
  auto process = Connect(
      {{"bad%zz", LocalAddress()}, {"web", LocalAddress()}, {"web", LocalAddress()}}, {}, 2);
  EXPECT_TRUE(process->out().starts_with("Connecting 3 tunnel(s)...\n")) << process->out();
  EXPECT_EQ(process->err(),
            "[bad%zz] Invalid URL: parse \"ws://127.0.0.1:" + std::to_string(server_.port()) +
                "/projects/proj1/tunnels/bad%zz/ws\": invalid URL escape "
                "\"%zz\"\n");
  EXPECT_EQ(CountOf(process->out(), "[bad%zz]"), 0);
  ASSERT_TRUE(server_.WaitForConnections(2, 3s));
  for (const auto& dial : server_.dials()) EXPECT_EQ(dial.path, "/projects/proj1/tunnels/web/ws");
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, ReconnectsAfterTheConnectionDropsAndServesTheNewOne) {
  LoginAtServer();
  local_.On("GET", "/ping", Reply::Text(200, "pong"));
  auto process = Connect({{"web", LocalAddress()}});
  server_.DropConnections();
  // The wait is for the Disconnected line first and then for a second Connected line: the count
  // covers the output from the start, so 2 means the first connection and the new one.
  ASSERT_TRUE(process->WaitForOut("[web] Disconnected \u2014 retrying in 200ms\n", 5s))
      << process->out();
  ASSERT_TRUE(process->WaitForOut("[web] Connected\n", 5s, 2)) << process->out();
  ASSERT_TRUE(server_.WaitForConnections(2, 5s));
  EXPECT_EQ(server_.dials().size(), 2u);

  // Sent after the second connection is up, so the answer proves that the new connection is read
  // and written, not just opened.
  server_.Push(RequestMessage("r1", "GET", "/ping"));
  ASSERT_TRUE(server_.WaitForMessages(1, 5s));
  EXPECT_EQ(BodyOf(server_.Answers()["r1"]), "pong");
  EXPECT_EQ(process->err(), "");
  StopWith(*process, SIGINT);
}

// Both control frames need a reply on the first connection. The ping leaves it open; the close
// frame is answered and then ends it, after which the connector treats it like any other drop and
// dials again.
TEST_F(TunnelConnectTest, AnswersPingsAndCloseFrames) {
  LoginAtServer();
  auto process = Connect({{"web", LocalAddress()}});
  EXPECT_TRUE(server_.PingAndWaitForPong(0, 3s));
  EXPECT_TRUE(server_.CloseAndWaitForReply(0, 3s));
  EXPECT_TRUE(process->WaitForOut("[web] Disconnected \u2014 retrying in 200ms\n", 5s));
  EXPECT_TRUE(process->WaitForOut("[web] Connected\n", 5s, 2)) << process->out();
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, SlowAnswersHoldUpNeitherReadingNorOtherAnswers) {
  LoginAtServer();
  // The slow service answers only once the platform has the other two
  // answers; a connector that held them up behind it would fail the order
  // below after this bound.
  local_.On("GET", "/slow", [this](const RecordedRequest&) {
    server_.WaitForMessages(2, 10s);
    return Reply::Text(200, "slow");
  });
  local_.On("GET", "/fast", Reply::Text(200, "fast"));
  auto process = Connect({{"web", LocalAddress()}});
  // A body big enough to take several writes shows the answers never mix.
  std::string big(300000, 'x');
  local_.On("GET", "/big", Reply::Text(200, big));
  server_.Push(RequestMessage("slow", "GET", "/slow"));
  server_.Push(RequestMessage("big", "GET", "/big"));
  server_.Push(RequestMessage("fast", "GET", "/fast"));
  ASSERT_TRUE(server_.WaitForMessages(3, 5s));
  // The slow answer was asked for first and comes back last.
  auto messages = server_.messages();
  EXPECT_NE(messages[2].find("\"id\":\"slow\""), std::string::npos);
  auto answers = server_.Answers();
  EXPECT_EQ(BodyOf(answers["slow"]), "slow");
  EXPECT_EQ(BodyOf(answers["fast"]), "fast");
  EXPECT_EQ(BodyOf(answers["big"]), big);
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, RelaysRequestsAsTheyCame) {
  LoginAtServer();
  local_.Default([](const RecordedRequest&) { return Reply::Text(200, "ok"); });
  auto process = Connect({{"web", LocalAddress()}});
  // Which headers survive the relay: the custom one and the user agent are passed on. The host is
  // replaced by the local address, and the content length of 999 is dropped, since a body that
  // does not exist would leave the local service waiting for it.
  server_.Push(RequestMessage("r1", "GET", "/a%20b/c", "x=1&y=%2F",
                              {{"x-custom-thing", "v"},
                               {"host", "evil.example"},
                               {"user-agent", "tester/1"},
                               {"content-length", "999"}}));
  // An empty method is sent as GET, and without a user agent the connector names itself.
  server_.Push(RequestMessage("r2", "", "/empty-method"));
  server_.Push(RequestMessage("r3", "POST", "/post", "", {{"content-type", "text/plain"}},
                              Base64Encode("hello")));
  // A body that is no valid Base64 does not fail the request: it goes out as an empty body with
  // Content-Length 0. A message without an id is served too, and its answer comes back under the
  // empty id, which brings the total to five.
  server_.Push(RequestMessage("r4", "PUT", "/badbody", "", {}, "!!not base64"));
  server_.Push(R"({"method":"GET","path":"/noid"})");
  ASSERT_TRUE(server_.WaitForMessages(5, 5s));

  // The answer's exact form, once.
  std::string r1;
  for (const auto& m : server_.messages()) {
    if (m.find("\"id\":\"r1\"") != std::string::npos) r1 = m;
  }
  // The answer is compared as text, so key order and spacing count as well. "b2s=" is "ok" in
  // Base64, matching the Content-Length of 2.
  EXPECT_EQ(r1, R"({"id":"r1","status":200,"headers":{"Content-Length":"2",)"
                R"("Content-Type":"text/plain"},"body":"b2s="})");

  // The escaped path and query must reach the service as they were typed: decoding and encoding
  // again could turn %2F into a plain slash.
  auto seen = LocalRequestsTo("/a%20b/c");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/a%20b/c?x=1&y=%2F");
  EXPECT_EQ(seen[0].Header("Host"), LocalAddress());
  EXPECT_EQ(seen[0].Header("X-Custom-Thing"), "v");
  EXPECT_EQ(seen[0].Header("User-Agent"), "tester/1");
  EXPECT_FALSE(seen[0].HasHeader("Content-Length"));
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), "gzip");

  seen = LocalRequestsTo("/empty-method");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/empty-method");
  EXPECT_TRUE(seen[0].Header("User-Agent").starts_with("zori/"));

  seen = LocalRequestsTo("/post");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_EQ(seen[0].Header("Content-Length"), "5");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/plain");

  seen = LocalRequestsTo("/badbody");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].Header("Content-Length"), "0");

  auto answers = server_.Answers();
  for (const char* id : {"r1", "r2", "r3", "r4", ""}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(answers.count(id));
    EXPECT_EQ(answers[id]["status"].as_number(), 200);
    EXPECT_EQ(BodyOf(answers[id]), "ok");
  }
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, AnswersCarryTheLocalStatusFirstValuesAndBody) {
  LoginAtServer();
  // The same header twice in different case: an answer holds one value for each name, and the
  // first one wins, under the canonical spelling.
  local_.On("GET", "/cookies", Reply{200, "", {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}});
  local_.On("GET", "/missing", Reply::Text(404, "nope"));
  auto process = Connect({{"web", LocalAddress()}});
  server_.Push(RequestMessage("c", "GET", "/cookies"));
  server_.Push(RequestMessage("m", "GET", "/missing"));
  ASSERT_TRUE(server_.WaitForMessages(2, 5s));
  auto answers = server_.Answers();
  EXPECT_EQ(answers["c"]["status"].as_number(), 200);
  EXPECT_EQ(answers["c"]["headers"].GetString("Set-Cookie"), "a=1");
  EXPECT_EQ(answers["c"]["headers"].GetString("Content-Length"), "0");
  EXPECT_EQ(answers["c"].GetString("body"), "");
  EXPECT_EQ(answers["m"]["status"].as_number(), 404);
  EXPECT_EQ(BodyOf(answers["m"]), "nope");
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, FollowsLocalRedirectsByTheUsualRules) {
  LoginAtServer();
  local_.On("GET", "/old", Reply{302, "", {{"Location", "/new"}}});
  local_.On("GET", "/new", Reply::Text(200, "new page"));
  // The two ways to redirect a POST: 303 turns it into a GET without body or Content-Type, while
  // 307 repeats the method and the body. The handler of /kept echoes what it receives, so the
  // answer shows whether the body made the second trip.
  local_.On("POST", "/form", Reply{303, "", {{"Location", "/done"}}});
  local_.On("GET", "/done", Reply::Text(200, "done"));
  local_.On("POST", "/keep", Reply{307, "", {{"Location", "/kept"}}});
  local_.On("POST", "/kept", [](const RecordedRequest& r) { return Reply::Text(201, r.body); });
  // /chain/<n>/<i> redirects to /chain/<n>/<i+1> until i reaches n: a
  // chain of n redirects in a row.
  local_.Default([](const RecordedRequest& r) {
    int n = 0, i = 0;
    if (std::sscanf(r.path.c_str(), "/chain/%d/%d", &n, &i) != 2) return Reply::Text(404, "");
    if (i >= n) return Reply::Text(200, "end of " + std::to_string(n));
    return Reply{
        302, "", {{"Location", "/chain/" + std::to_string(n) + "/" + std::to_string(i + 1)}}};
  });
  auto process = Connect({{"web", LocalAddress()}});
  std::string data = Base64Encode("data");
  server_.Push(RequestMessage("old", "GET", "/old"));
  server_.Push(RequestMessage("form", "POST", "/form", "", {{"content-type", "text/plain"}}, data));
  server_.Push(RequestMessage("keep", "POST", "/keep", "", {}, data));
  server_.Push(RequestMessage("chain10", "GET", "/chain/10/0"));
  server_.Push(RequestMessage("chain11", "GET", "/chain/11/0"));
  ASSERT_TRUE(server_.WaitForMessages(5, 5s));
  auto answers = server_.Answers();

  EXPECT_EQ(answers["old"]["status"].as_number(), 200);
  EXPECT_EQ(BodyOf(answers["old"]), "new page");

  EXPECT_EQ(BodyOf(answers["form"]), "done");
  auto done = LocalRequestsTo("/done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].body, "");
  EXPECT_FALSE(done[0].HasHeader("Content-Type"));

  EXPECT_EQ(answers["keep"]["status"].as_number(), 201);
  EXPECT_EQ(BodyOf(answers["keep"]), "data");

  // At most 10 redirects in a row are followed; the 11th is an error.
  struct Chain {
    int redirects;
    std::string error;  // empty: the end of the chain is the answer
  };
  const std::vector<Chain> chains = {
      {10, ""},
      {11, "Local service unreachable: Get \"/chain/11/11\": stopped after 10 redirects"},
  };
  for (const auto& c : chains) {
    std::string n = std::to_string(c.redirects);
    SCOPED_TRACE("a chain of " + n);
    const auto& answer = answers["chain" + n];
    if (c.error.empty()) {
      EXPECT_EQ(answer["status"].as_number(), 200);
      EXPECT_EQ(BodyOf(answer), "end of " + n);
    } else {
      EXPECT_EQ(ErrorOf(answer), c.error);
    }
    // Both chains cost 11 requests. With 10 redirects they are /chain/10/0 to /chain/10/10, the
    // last one being the answer. With 11 the request to /chain/11/10 is again redirected, and that
    // redirect is not followed, so /chain/11/11 is named in the error without having been asked
    // for.
    size_t hops = 0;
    for (const auto& r : local_.requests()) hops += r.path.starts_with("/chain/" + n + "/");
    EXPECT_EQ(hops, 11u) << "requests of the chain";
  }
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, GzipIsAskedForAndDecodedOnlyWhenTheRequestLeftItOpen) {
  LoginAtServer();
  // The length is given explicitly because the bytes contain zeros, at the first of which a string
  // built from a plain C literal would end.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48"
      "\xaf\xca\x2c\x00\x00\x4a\x9b\xb1\x5c\x0b\x00\x00\x00",
      31);
  local_.Default([gz](const RecordedRequest&) {
    return Reply{200, gz, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}};
  });
  auto process = Connect({{"web", LocalAddress()}});
  // The service sends gzip whatever is asked, so the three requests differ in what the connector
  // does with it. When it added Accept-Encoding itself it decodes the body and drops the encoding
  // and length headers that no longer fit. When the request asked for gzip, the 31 bytes pass
  // untouched. A range request gets no Accept-Encoding, and its body is left as it came.
  server_.Push(RequestMessage("plain", "GET", "/gz"));
  server_.Push(RequestMessage("asked", "GET", "/asked", "", {{"accept-encoding", "gzip"}}));
  server_.Push(RequestMessage("range", "GET", "/range", "", {{"range", "bytes=0-"}}));
  ASSERT_TRUE(server_.WaitForMessages(3, 5s));
  auto answers = server_.Answers();

  EXPECT_EQ(BodyOf(answers["plain"]), "hello, gzip");
  EXPECT_EQ(answers["plain"]["headers"].as_object().size(), 1u);  // Content-Type only
  EXPECT_EQ(LocalRequestsTo("/gz")[0].Header("Accept-Encoding"), "gzip");

  EXPECT_EQ(BodyOf(answers["asked"]), gz);
  EXPECT_EQ(answers["asked"]["headers"].GetString("Content-Encoding"), "gzip");
  EXPECT_EQ(answers["asked"]["headers"].GetString("Content-Length"), "31");

  EXPECT_EQ(BodyOf(answers["range"]), gz);
  EXPECT_FALSE(LocalRequestsTo("/range")[0].HasHeader("Accept-Encoding"));
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, OutsideInputCannotRedirectOrInjectAnything) {
  LoginAtServer();
  local_.Default([](const RecordedRequest&) { return Reply::Text(200, "ok"); });
  auto process = Connect({{"web", LocalAddress()}});
  struct Case {
    std::string id;
    std::string message;
    std::string error;
  } cases[] = {
      {"at", RequestMessage("at", "GET", "@evil.example/x"),
       "Failed to create request: relayed path \"@evil.example/x\" does not begin with \"/\""},
      {"crlf", RequestMessage("crlf", "GET", "/h", "", {{"x-a", "1\r\nX-Injected: 2"}}),
       "Failed to create request: invalid header field value for \"x-a\""},
      {"nul", RequestMessage("nul", "GET", "/h", "", {{"x-a", std::string("a\0b", 3)}}),
       "Failed to create request: invalid header field value for \"x-a\""},
      {"name", RequestMessage("name", "GET", "/h", "", {{"bad name", "1"}}),
       "Failed to create request: invalid header field name \"bad name\""},
      {"method", RequestMessage("method", "GE T", "/h"),
       "Failed to create request: invalid method \"GE T\""},
      {"escape", RequestMessage("escape", "GET", "/%zz"),
       "Failed to create request: parse \"http://" + LocalAddress() +
           "/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) server_.Push(c.message);
  ASSERT_TRUE(server_.WaitForMessages(std::size(cases), 5s));
  auto answers = server_.Answers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ErrorOf(answers[c.id]), c.error);
  }
  // The error answers alone would not show when the refusal happened; the count does: not one of
  // the requests reached the local service.
  EXPECT_EQ(local_.count(), 0u);
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, LocalFailuresBecomeErrorAnswers) {
  LoginAtServer();
  // The shorter limit of 600 ms for a local exchange makes the slow case fail soon. It is set
  // after the login and before Connect, since the process takes its environment at the start.
  env_["ZORI_TUNNEL_TEST_TIMINGS"] = "retry=200,handshake=3000,local=600";
  // Answers only after the connector gave up on it (its answer is the
  // last of the four to reach the platform), or after a generous bound.
  local_.On("GET", "/slow", [this](const RecordedRequest&) {
    server_.WaitForMessages(4, 10s);
    return Reply::Text(200, "late");
  });
  // Declares 100 bytes, sends 5 and closes. The headers are fine, so the failure belongs to
  // reading the body and gets another text than a service that cannot be reached.
  RawServer broken([](RawConnection& conn) {
    conn.ReadRequest();
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  });
  int closed = ClosedPort();
  std::string down = "127.0.0.1:" + std::to_string(closed);
  std::string broken_addr = "127.0.0.1:" + std::to_string(broken.port());
  std::string schemed = "http://" + LocalAddress();
  auto process = Connect(
      {{"web", LocalAddress()}, {"down", down}, {"broken", broken_addr}, {"schemed", schemed}});
  // Four tunnels are up and their connections were taken in no fixed order, so the index is looked
  // up by path. A failed assertion here leaves just the lambda; the wait for four messages below
  // then fails the test.
  auto push = [&](const std::string& tunnel, const std::string& message) {
    int index = server_.ConnectionTo("/projects/proj1/tunnels/" + tunnel + "/ws", 3s);
    ASSERT_GE(index, 0) << tunnel;
    server_.Push(message, index);
  };
  push("web", RequestMessage("slow", "GET", "/slow"));
  push("down", RequestMessage("down", "GET", "/x"));
  push("broken", RequestMessage("broken", "GET", "/x"));
  push("schemed", RequestMessage("schemed", "GET", "/x"));
  ASSERT_TRUE(server_.WaitForMessages(4, 5s));
  auto answers = server_.Answers();

  EXPECT_EQ(ErrorOf(answers["down"]), "Local service unreachable: Get \"http://" + down +
                                          "/x\": dial tcp " + down +
                                          ": connect: connection refused");
  EXPECT_EQ(ErrorOf(answers["slow"]),
            "Local service unreachable: Get \"http://" + LocalAddress() +
                "/slow\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                "headers)");
  EXPECT_EQ(ErrorOf(answers["broken"]), "Failed to read response body: unexpected EOF");
  EXPECT_TRUE(ErrorOf(answers["schemed"]).starts_with("Failed to create request: "))
      << ErrorOf(answers["schemed"]);
  // Failures of local services belong to their requests: nothing on standard error and no tunnel
  // dropped.
  EXPECT_EQ(process->err(), "");
  EXPECT_EQ(CountOf(process->out(), "Disconnected"), 0);
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, UndecodableMessagesGetNoAnswerAndKeepTheConnection) {
  LoginAtServer();
  local_.On("GET", "/ok", Reply::Text(200, "ok"));
  auto process = Connect({{"web", LocalAddress()}});
  // Text that is no JSON, a path that is a number, headers that are a list, a header value that is
  // a number, and a top-level list. Several have a readable id, yet even those get no answer: a
  // message counts only when it decodes as a whole.
  for (const char* bad : {"not json", R"({"id":"p","path":5})", R"({"id":"h","headers":[]})",
                          R"({"id":"v","headers":{"a":1}})", "[]"}) {
    server_.Push(bad);
  }
  server_.Push(RequestMessage("ok", "GET", "/ok"));
  ASSERT_TRUE(server_.WaitForMessages(1, 5s));
  // The connector reads its messages in order: once the answer to one sent
  // after everything else is in, any answer to the bad ones would be too.
  server_.Push(RequestMessage("ok2", "GET", "/ok"));
  ASSERT_TRUE(server_.WaitForMessages(2, 5s));
  auto messages = server_.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].find("\"id\":\"ok\""), std::string::npos);
  EXPECT_NE(messages[1].find("\"id\":\"ok2\""), std::string::npos);
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_EQ(process->err(), "");
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, LocalConnectionsAreKeptAliveAndReused) {
  LoginAtServer();
  RawServer local([](RawConnection& conn) {
    // Serves requests on one connection until the peer closes it, which shows as an empty head, or
    // until a write fails.
    for (;;) {
      RawRequest req = conn.ReadRequest();
      if (req.head.empty()) return;
      if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsame")) return;
    }
  });
  auto process = Connect({{"web", "127.0.0.1:" + std::to_string(local.port())}});
  // Each request waits for the answer to the one before, so the local connection is idle again
  // when the next arrives. Sent together, they could need several connections and the count of 1
  // below would not hold.
  for (int i = 0; i < 3; ++i) {
    server_.Push(RequestMessage("r" + std::to_string(i), "GET", "/n"));
    ASSERT_TRUE(server_.WaitForMessages(static_cast<size_t>(i + 1), 5s));
  }
  auto answers = server_.Answers();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BodyOf(answers["r" + std::to_string(i)]), "same");
  EXPECT_EQ(local.connections(), 1u);
  EXPECT_EQ(local.requests().size(), 3u);
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, BodiesThatEndWithTheConnectionAreReadWhole) {
  LoginAtServer();
  // No Content-Length is sent, so the body ends where the connection does, which is when the
  // handler returns. Such a connection cannot be used again, hence two connections for two
  // requests.
  RawServer local([](RawConnection& conn) {
    conn.ReadRequest();
    conn.Write("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end");
  });
  auto process = Connect({{"web", "127.0.0.1:" + std::to_string(local.port())}});
  for (int i = 0; i < 2; ++i) {
    server_.Push(RequestMessage("r" + std::to_string(i), "GET", "/"));
    ASSERT_TRUE(server_.WaitForMessages(static_cast<size_t>(i + 1), 5s));
  }
  auto answers = server_.Answers();
  EXPECT_EQ(BodyOf(answers["r0"]), "until the end");
  EXPECT_EQ(BodyOf(answers["r1"]), "until the end");
  EXPECT_EQ(local.connections(), 2u);
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, DialsThroughTheProxyWithConnectButForwardsLocallyDirect) {
  // The platform under a name the proxy applies to; local services on
  // loopback are never proxied.
  RawServer proxy([&](RawConnection& c) {
    RawRequest req = c.ReadRequest();
    if (req.request_line.starts_with("CONNECT ")) {
      c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
      c.RelayTo(server_.port());
      return;
    }
    std::string list = R"([{"name":"web","redirect_address":"127.0.0.1:)" +
                       std::to_string(local_.port()) + R"("}])";
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(list.size()) + "\r\n\r\n" + list);
  });
  env_["HTTP_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  client::Credentials creds = Login();
  std::string addr = "platform.test:" + std::to_string(server_.port());
  creds.BaseURL = "http://" + addr;
  WriteTextFile(CredsFile(), client::SerializeCredentials(creds), 0600);
  local_.On("GET", "/hi", Reply::Text(200, "hi"));

  RunOptions options;
  options.env = env_;
  options.cwd = cwd_;
  BackgroundProcess process({"tunnel", "connect"}, options);
  ASSERT_TRUE(process.WaitForOut("[web] Connected\n", 5s)) << process.out() << process.err();
  ASSERT_TRUE(server_.WaitForConnections(1, 5s));
  EXPECT_NE(process.out().find("[web] Connecting to " + addr + " \u2192 "), std::string::npos);
  auto seen = proxy.requests();
  // The listing comes first and the dial second, and both name platform.test without it being
  // resolved: the proxy gets the name as it stands.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_line, "GET http://" + addr + "/projects/proj1/tunnels HTTP/1.1");
  EXPECT_EQ(seen[1].request_line, "CONNECT " + addr + " HTTP/1.1");
  ASSERT_EQ(server_.dials().size(), 1u);
  EXPECT_EQ(server_.dials()[0].Header("Host"), addr);

  server_.Push(RequestMessage("r1", "GET", "/hi"));
  ASSERT_TRUE(server_.WaitForMessages(1, 5s));
  // A request for /hi sent to the proxy would have been answered with the tunnel list, so the body
  // "hi" shows that the local service was reached directly.
  EXPECT_EQ(BodyOf(server_.Answers()["r1"]), "hi");
  StopWith(process, SIGINT);
}

#if defined(__SANITIZE_ADDRESS__)
// Tells the two heavy tests below to adapt under the address sanitizer: one skips its memory
// check, the other uses smaller messages.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Resident memory of a running process, in KiB; 0 when unknown.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number follows the six characters of "VmRSS:"; atol skips the blanks before it and stops
    // at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST_F(TunnelConnectTest, SurvivesFiftyPlatformRestartsWithRequestsInFlight) {
  LoginAtServer();
  // A pause of 50 ms between dials keeps fifty restarts short. The slow handler takes 300 ms, so
  // its requests are still unanswered when the connections are dropped.
  env_["ZORI_TUNNEL_TEST_TIMINGS"] = "retry=50,handshake=3000,local=2000";
  local_.On("GET", "/slow", [](const RecordedRequest&) {
    std::this_thread::sleep_for(300ms);
    return Reply::Text(200, "slow");
  });
  local_.On("GET", "/after",
            [](const RecordedRequest& req) { return Reply::Text(200, "after " + req.raw_query); });
  auto process = Connect({{"web", LocalAddress()}});
  long warm_kib = 0;
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("restart " + std::to_string(i));
    std::string n = std::to_string(i);
    // Requests in flight when the platform goes away; their answers are lost.
    server_.Push(RequestMessage("slow-" + n + "-a", "GET", "/slow"));
    server_.Push(RequestMessage("slow-" + n + "-b", "GET", "/slow"));
    // In flight: both have reached the local service, which takes its time.
    const size_t reached = static_cast<size_t>(3 * i + 2);  // two slow and one after per round
    // Counts the requests of all rounds so far: 2 in round 0, then 5 in round 1, which are the two
    // slow ones and the "after" of round 0 plus two new slow ones.
    WaitUntil([&] { return local_.count() >= reached; }, 5s, 1ms);
    ASSERT_GE(local_.count(), reached);
    // Down for a moment: connections dropped, new dials refused.
    server_.RejectHandshakes(503);
    server_.DropConnections();
    size_t dials = server_.dials().size();
    ASSERT_TRUE(server_.WaitForDials(dials + 1, 5s));
    server_.RejectHandshakes(0);
    // Connections are counted from the start and closed ones stay in the number: the first one
    // plus one per restart makes 2 after round 0 and 51 after round 49.
    ASSERT_TRUE(server_.WaitForConnections(static_cast<size_t>(i + 2), 5s)) << process->out();
    // Every request after the restart is answered.
    size_t answers = server_.messages().size();
    server_.Push(RequestMessage("after-" + n, "GET", "/after", n));
    ASSERT_TRUE(server_.WaitForMessages(answers + 1, 5s));
    // Measured after ten restarts, when buffers and pools have reached their working size, so the
    // later comparison shows growth per restart and not the cost of starting up.
    if (i == 9) warm_kib = ResidentKiB(process->pid());
  }
  auto all = server_.Answers();
  for (int i = 0; i < 50; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(all.contains("after-" + n)) << n;
    EXPECT_EQ(BodyOf(all["after-" + n]), "after " + n);
  }
  // The last line may still be on its way through the pipe.
  EXPECT_TRUE(process->WaitForOut("] Connected\n", 5s, 51));
  EXPECT_EQ(CountOf(process->out(), "] Connected\n"), 51);
  // Of all the dials, 51 succeeded: the first and one after each of the 50 restarts. Each of the
  // others was refused with 503 and must have left exactly one line.
  EXPECT_EQ(CountOf(process->err(), "Connection failed: websocket: bad handshake (HTTP 503)"),
            static_cast<int>(server_.dials().size()) - 51);
  // Forty restarts after the first ten leave the memory where it was. (The
  // sanitizer build holds freed memory back on purpose, so it is not
  // measured there.)
  long end_kib = ResidentKiB(process->pid());
  if (!kSanitized) {
    EXPECT_GT(warm_kib, 0);
    // The allowance of 4096 KiB over forty restarts is about 100 KiB for each, so something kept
    // for good by every restart must stay below that to go unnoticed.
    EXPECT_LT(end_kib - warm_kib, 4096) << warm_kib << " KiB after 10, " << end_kib << " after 50";
  }
  StopWith(*process, SIGINT);
}

TEST_F(TunnelConnectTest, ALocalServiceThatNeverAnswersGetsA502PerRequest) {
  LoginAtServer();
  env_["ZORI_TUNNEL_TEST_TIMINGS"] = "retry=200,handshake=3000,local=600";
  // Takes connections into its backlog and never reads or answers them.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening without accepting is enough for the kernel to complete connections, so the dial
  // succeeds and the limit is reached while waiting for the headers, as the error text says. The
  // port is 0 at bind, and getsockname tells which one was given.
  ASSERT_EQ(::listen(silent, 64), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  local_.On("GET", "/ok", Reply::Text(200, "ok"));
  auto process = Connect({{"silent", address}, {"web", LocalAddress()}});
  int silent_conn = server_.ConnectionTo("/projects/proj1/tunnels/silent/ws", 3s);
  int web_conn = server_.ConnectionTo("/projects/proj1/tunnels/web/ws", 3s);
  ASSERT_GE(silent_conn, 0);
  ASSERT_GE(web_conn, 0);

  size_t expected = 0;
  // A second round shows that the timeouts of the first left the tunnel usable. The ids hold the
  // round and the number, r00 to r02 and then r10 to r12, so the answers of the two rounds stay
  // apart.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
      std::string id = "r" + std::to_string(round) + std::to_string(i);
      server_.Push(RequestMessage(id, "GET", "/" + id), silent_conn);
    }
    // The other tunnel is served meanwhile.
    server_.Push(RequestMessage("ok" + std::to_string(round), "GET", "/ok"), web_conn);
    expected += 4;
    ASSERT_TRUE(server_.WaitForMessages(expected, 5s));
    // The three timeouts cannot be in before the 600 ms limit has passed; 550 leaves room for
    // timer differences. A shorter time would mean that the requests failed for some other reason.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 550ms);
    auto answers = server_.Answers();
    EXPECT_EQ(BodyOf(answers["ok" + std::to_string(round)]), "ok");
    for (int i = 0; i < 3; ++i) {
      std::string id = "r" + std::to_string(round) + std::to_string(i);
      EXPECT_EQ(ErrorOf(answers[id]),
                "Local service unreachable: Get \"http://" + address + "/" + id +
                    "\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                    "headers)");
    }
  }
  // The tunnel connections stayed up throughout.
  EXPECT_EQ(server_.connections(), 2u);
  EXPECT_EQ(CountOf(process->out(), "Disconnected"), 0);
  EXPECT_EQ(process->err(), "");
  StopWith(*process, SIGINT);
  ::close(silent);
}

TEST_F(TunnelConnectTest, SixtyFourMebibyteMessagesAreRelayedOrDropped) {
  LoginAtServer();
  // The local exchange gets its full time: 48 MiB take a while to hand over.
  env_["ZORI_TUNNEL_TEST_TIMINGS"] = "retry=200,handshake=3000";
  // Answers with the size and the hash instead of the body, so the comparison covers all the bytes
  // received while the reply stays small.
  local_.On("POST", "/big", [](const RecordedRequest& req) {
    return Reply::Text(200, std::to_string(req.body.size()) + " " + HexLower(Sha256(req.body)));
  });
  local_.On("GET", "/ok", Reply::Text(200, "ok"));
  auto process = Connect({{"web", LocalAddress()}});
  // 48 MiB of body travel as 64 MiB of Base64 (6 and 8 under the
  // sanitizers: still messages of many reads and a body the local service
  // takes in many pieces).
  const size_t kMessageMiB = kSanitized ? 8 : 64;
  std::string body((kMessageMiB * 3 / 4) << 20, '\0');
  // The pattern runs 0, 131, 11 and so on and repeats after 251 bytes, a length that fits no
  // power-of-two buffer, so a block lost or moved on the way changes the hash.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  std::string message = RequestMessage("big", "POST", "/big", "", {}, Base64Encode(body));
  ASSERT_GE(message.size(), kMessageMiB << 20);
  server_.Push(message);
  ASSERT_TRUE(server_.WaitForMessages(1, 60s));
  EXPECT_EQ(BodyOf(server_.Answers()["big"]),
            std::to_string(body.size()) + " " + HexLower(Sha256(body)));
  // As much that is no request is dropped, and the connection goes on.
  server_.Push(std::string(kMessageMiB << 20, '['));
  server_.Push(RequestMessage("ok", "GET", "/ok"));
  ASSERT_TRUE(server_.WaitForMessages(2, 60s));
  EXPECT_EQ(BodyOf(server_.Answers()["ok"]), "ok");
  // Two messages in all, the big answer and the small one: the dropped text produced no answer,
  // and the single connection survived it.
  EXPECT_EQ(server_.messages().size(), 2u);
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_EQ(process->err(), "");
  StopWith(*process, SIGINT);
}

// wss: the platform's certificate is verified against the trusted roots
// (here SSL_CERT_FILE), and the WebSocket runs over TLS.
class TunnelTlsTest : public TunnelConnectTest {
 protected:
  // The certificates are made once for the suite and shared, as the tests just read them. The
  // result is kept in certs_ok_ and asserted at the start of each test.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    certs_ok_ = MakeTestCertificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline TempDir* dir_ = nullptr;
  static inline bool certs_ok_ = false;
};

TEST_F(TunnelTlsTest, ConnectsOverVerifiedTls) {
  ASSERT_TRUE(certs_ok_);
  std::string list = R"([{"name":"web","redirect_address":"127.0.0.1:5000"}])";
  // Serves the list, then accepts each dial and closes it at once with a
  // close frame, so the connector goes round its loop over TLS.
  RawServer platform(
      [&](RawConnection& c) {
        RawRequest req = c.ReadRequest();
        // The list request and the dial reach the same server; the Upgrade header tells them
        // apart.
        if (req.Header("Upgrade").empty()) {
          c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(list.size()) + "\r\n\r\n" + list);
          return;
        }
        c.Write(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            WebSocketAccept(req.Header("Sec-WebSocket-Key")) + "\r\n\r\n");
        // A final close frame with a payload of two bytes, 0x03e8, which is status 1000 for a
        // normal closure. Waiting for the peer afterwards keeps the socket open while the
        // connector replies.
        c.Write(std::string("\x88\x02\x03\xe8", 4));
        c.WaitForPeerClose();
      },
      *dir_ / "good.pem", *dir_ / "leaf.key");
  client::Credentials creds = Login();
  std::string addr = "localhost:" + std::to_string(platform.port());
  creds.BaseURL = "https://" + addr;
  WriteTextFile(CredsFile(), client::SerializeCredentials(creds), 0600);
  // Points the connector's trusted roots at the test authority; without it, the listing over https
  // would already fail.
  env_["SSL_CERT_FILE"] = *dir_ / "ca.pem";

  RunOptions options;
  options.env = env_;
  options.cwd = cwd_;
  BackgroundProcess process({"tunnel", "connect"}, options);
  ASSERT_TRUE(process.WaitForOut("[web] Disconnected \u2014 retrying in 200ms\n", 5s))
      << process.out() << process.err();
  EXPECT_TRUE(process.out().starts_with("Connecting 1 tunnel(s)...\n[web] Connecting to " + addr +
                                        " \u2192 127.0.0.1:5000\n[web] Connected\n"))
      << process.out();
  auto seen = platform.requests();
  // The loop goes on dialling after each close, so there may be more than two requests by now. The
  // first is the listing and the second the first dial, whose Host carries the name and port from
  // the base URL.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen[1].request_line.starts_with("GET /projects/proj1/tunnels/web/ws?signature="))
      << seen[1].request_line;
  EXPECT_EQ(seen[1].Header("Host"), addr);
  StopWith(process, SIGINT);
  EXPECT_EQ(process.err(), "");
}

TEST_F(TunnelTlsTest, AnUntrustedPlatformIsNeverDialled) {
  ASSERT_TRUE(certs_ok_);
  // Trust for the listing only: the dial goes to a second server whose
  // certificate nobody vouches for, reached under the same name through a
  // proxy that hands CONNECTs to it.
  RawServer untrusted([](RawConnection& c) { c.WaitForPeerClose(); }, *dir_ / "self.pem",
                      *dir_ / "self.key");
  std::string list = R"([{"name":"web","redirect_address":"127.0.0.1:5000"}])";
  RawServer lister(
      [&](RawConnection& c) {
        c.ReadRequest();
        c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(list.size()) + "\r\n\r\n" + list);
      },
      *dir_ / "good.pem", *dir_ / "leaf.key");
  int tunnels = 0;  // touched by the proxy's thread only
  RawServer proxy([&](RawConnection& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 Connection established\r\n\r\n");
    // The first tunnel is the listing, every later one the dial.
    c.RelayTo(tunnels++ == 0 ? lister.port() : untrusted.port());
  });
  client::Credentials creds = Login();
  // The name and port are not contacted directly: the proxy gets the CONNECT and picks the server,
  // so port 1 needs no listener. Both servers are reached under platform.test, which leaves the
  // certificate as the difference between them.
  creds.BaseURL = "https://platform.test:1";
  WriteTextFile(CredsFile(), client::SerializeCredentials(creds), 0600);
  env_["SSL_CERT_FILE"] = *dir_ / "ca.pem";
  env_["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The real pauses: the failure line names the default 5 s wait.
  env_.erase("ZORI_TUNNEL_TEST_TIMINGS");

  RunOptions options;
  options.env = env_;
  options.cwd = cwd_;
  BackgroundProcess process({"tunnel", "connect"}, options);
  // The failure line is printed before the pause it announces, so a wait of 5 s is enough even
  // though the next dial comes 5 s later.
  ASSERT_TRUE(
      process.WaitForErr("[web] Connection failed: tls: failed to verify certificate: "
                         "x509: certificate signed by unknown authority \u2014 retrying "
                         "in 5s\n",
                         5s))
      << process.out() << process.err();
  // The proxy had already agreed to the tunnel, so this count shows that the connector does not
  // report a connection until the certificate has been verified.
  EXPECT_EQ(CountOf(process.out(), "Connected"), 0);
  StopWith(process, SIGINT);
}

}  // namespace
}  // namespace zori::testing
