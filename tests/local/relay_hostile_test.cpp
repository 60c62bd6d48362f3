// The tunnel relay and public files against hostile peers: a connector
// that answers with broken or oversized headers and bodies, callers that
// forge the forwarding headers or aim at a tunnel by its own origin, and
// project members who try to take a teammate's tunnel.

#include <future>

#include "base/base64.h"
#include "client/keys.h"
#include "local/local_platform.h"
#include "output/json.h"
#include "support/raw_connector.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;
using output::Object;
using output::Value;

// A connector's answer to the relayed request `id`.
std::string Answer(const std::string& id, int status, const Object& headers,
                   const std::string& body) {
  // The body travels as base64 inside JSON, so a message is about a third larger than what it
  // carries: 1048576 bytes become 1398104 characters.
  return output::WriteCompact(Value(Object{{"id", Value(id)},
                                           {"status", Value(int64_t{status})},
                                           {"headers", Value(headers)},
                                           {"body", Value(Base64Encode(body))}}));
}

// The tests play both ends by hand, the connector through RawConnector and the caller through
// RawHttpClient, so that either side can send what a well-behaved library would refuse to build.
class RelayHostileTest : public LocalTest {
 protected:
  void SetUp() override {
    // Small relayed answers, so that going over the limit stays cheap. The
    // first server is asked once, so that it is serving (and handles the
    // stop signal) before it is stopped.
    ASSERT_EQ(Unsigned("GET", "/health").status, 200);
    // The old server has to be gone before the next one starts, because two servers may not share
    // a data directory.
    ASSERT_EQ(server_->Stop(), 0);
    // Same data directory, but port 0 asks for any free port. Port() and HostHeader() therefore
    // read it from server_ at each call.
    server_ = std::make_unique<LocalServer>(data_.path(), "127.0.0.1:0",
                                            std::vector<std::string>{"--max-relay-answer-mb", "1"});
    ASSERT_TRUE(server_->ok()) << server_->process().err();
    Register("alice");
    ASSERT_EQ(Zori({"project", "create", "demo", "--use"}).status, 0);
    // The id becomes part of the tunnel's host name, so it is read after --use has made demo the
    // active project.
    project_ = CredsField("active_project_id");
    // The address is a placeholder for these tests: the raw connector answers the relayed requests
    // itself and does not dial it.
    Ok({"tunnel", "create", "web", "--address", "127.0.0.1:1"});
  }

  // An empty profile is alice's. A refused dial still yields an object, so callers check ok() and
  // can then read dial_status() and dial_body().
  std::unique_ptr<RawConnector> Dial(const std::string& username, const std::string& profile,
                                     const std::string& tunnel = "web") {
    client::PrivateKey key = KeyOf(profile);
    return std::make_unique<RawConnector>(server_->url(), username, key, project_, tunnel);
  }

  int Port() { return std::stoi(server_->port()); }
  std::string HostHeader() { return "127.0.0.1:" + server_->port(); }

  // Each extra header must bring its own CRLF, because the blank line that ends the block follows
  // directly.
  std::string Get(const std::string& target, const std::string& host,
                  const std::string& extra_headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra_headers + "\r\n";
  }
  std::string TunnelGet(const std::string& rest, const std::string& extra_headers = "") {
    return Get(rest, "web--" + project_ + ".localhost:" + server_->port(), extra_headers);
  }

  // Sends `request` on `client` while `connector` answers what it is
  // relayed with `answer`; what the connector was sent lands in `seen`.
  RawHttpAnswer Through(RawHttpClient& client, RawConnector& connector, const std::string& request,
                        const std::function<std::string(const std::string& id)>& answer,
                        Value* seen = nullptr) {
    // Exchange blocks until the answer is back, and the answer is given by this thread, so the
    // request has to run on another one. Its captured references stay valid because pending.get()
    // waits for it before they go away.
    auto pending = std::async(std::launch::async, [&] { return client.Exchange(request); });
    // If nothing is relayed within ten seconds, no answer is sent, and the caller's result is
    // whatever the server says by itself.
    if (auto relayed = connector.NextRequest(10s)) {
      if (seen) *seen = *relayed;
      connector.Send(answer(relayed->GetString("id")));
    }
    return pending.get();
  }

  std::string project_;
};

// A refused answer must cost the caller a 502 and nothing more: the caller's connection and the
// connector both have to stay usable.
TEST_F(RelayHostileTest, BrokenAnswerHeadersGet502AndTheConnectionStaysInStep) {
  auto connector = Dial("alice", "");
  ASSERT_TRUE(connector->ok()) << connector->dial_status() << " " << connector->dial_body();
  // A name that could end the header block, followed by a whole response
  // of the connector's own for the caller's next request.
  const std::string smuggled =
      "X-A: 1\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected";
  struct Case {
    std::string name;
    Object headers;
    int status;
  };
  // The first case is the control. 70000 is above 64 KiB, which is 65536. The names and values
  // with a NUL give their length, since a plain literal would end there, and "1\0" is split from
  // "2" so that the digit is not read into the octal escape.
  const Case cases[] = {
      {"plain headers pass", Object{{"X-Ok", Value("fine")}}, 200},
      {"name over 64 KiB", Object{{std::string(70000, 'X'), Value("1")}}, 502},
      {"value over 64 KiB", Object{{"X-Big", Value(std::string(70000, 'v'))}}, 502},
      {"CRLF in a name", Object{{smuggled, Value("1")}}, 502},
      {"CRLF in a value", Object{{"X-A", Value("1\r\nSet-Cookie: stolen=1")}}, 502},
      {"LF alone in a value", Object{{"X-A", Value("1\nSet-Cookie: stolen=1")}}, 502},
      {"NUL in a name", Object{{std::string("X-\0A", 4), Value("1")}}, 502},
      {"NUL in a value",
       Object{{"X-A", Value(std::string("1\0"
                                        "2",
                                        3))}},
       502},
      {"space in a name", Object{{"X A", Value("1")}}, 502},
      {"colon in a name", Object{{"X-A:", Value("1")}}, 502},
      {"empty name", Object{{"", Value("1")}}, 502},
  };
  // One connector serves all the cases, so a bad answer that dropped it would fail the case after
  // it. The caller's connection is new each time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(Port());
    // The connector always claims 200 here, so a 502 can come from the relay alone.
    RawHttpAnswer first = Through(client, *connector, TunnelGet("/x"), [&](const std::string& id) {
      return Answer(id, 200, c.headers, "body");
    });
    EXPECT_EQ(first.status, c.status) << first.head << "\n" << first.body;
    // The bad value must not be passed on in part, nor cut at the line break.
    EXPECT_EQ(first.head.find("stolen"), std::string::npos) << first.head;
    if (c.status == 200) {
      EXPECT_EQ(first.Header("X-Ok"), "fine");
    }
    if (c.status == 502) {
      EXPECT_NE(first.body.find("cannot be passed on"), std::string::npos);
    }
    // The next request on the same connection gets its own answer.
    RawHttpAnswer second = client.Exchange(Get("/health", HostHeader()));
    EXPECT_EQ(second.status, 200) << second.head;
    // Had the connector's extra response reached the socket, this exchange would read its
    // "injected" body with status 200. The status alone is not enough; the text shows that the
    // answer is the health check's own.
    EXPECT_NE(second.body.find("zori-local"), std::string::npos) << second.body;
  }
}

TEST_F(RelayHostileTest, OversizedAnswersGet502WithinTheLimit) {
  auto connector = Dial("alice", "");
  ASSERT_TRUE(connector->ok());
  // Must equal the --max-relay-answer-mb 1 given in SetUp: 1 << 20 is 1048576 bytes.
  constexpr size_t kLimit = size_t{1} << 20;
  struct Case {
    std::string name;
    size_t body;
    int status;
    std::string error;
  };
  // The limit counts the decoded body. Exactly 1048576 bytes pass although their base64 form is
  // longer than that, and one byte more is refused.
  const Case cases[] = {
      {"exactly the limit", kLimit, 200, ""},
      {"one byte over", kLimit + 1, 502, "body too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(Port());
    RawHttpAnswer r = Through(client, *connector, TunnelGet("/big"), [&](const std::string& id) {
      return Answer(id, 200, {}, std::string(c.body, 'b'));
    });
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body.size(), c.body);
    }
    if (c.status == 502) {
      // The body is cut in the failure message, which could otherwise print a megabyte.
      EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body.substr(0, 200);
    }
  }

  // A message too large to be an answer is not read: the caller gets 502
  // and the connector is dropped.
  RawHttpClient client(Port());
  // 2 MiB become about 2.8 million characters of base64. That is refused as a message, before any
  // body is decoded, hence a different error from the case one byte over.
  RawHttpAnswer r = Through(client, *connector, TunnelGet("/huge"), [&](const std::string& id) {
    return Answer(id, 200, {}, std::string(2 * kLimit, 'h'));
  });
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("larger than 1 MiB"), std::string::npos) << r.body.substr(0, 200);
  // Waiting for the close first gives the tunnel's state time to settle; asked earlier, it could
  // still say connected.
  EXPECT_TRUE(connector->WaitClosed(10s).has_value());
  EXPECT_EQ(Json({"tunnel", "get", "web"})["connected"], Value(false));
}

TEST_F(RelayHostileTest, ForwardingHeadersAreTheRelaysOwn) {
  auto connector = Dial("alice", "");
  ASSERT_TRUE(connector->ok());
  RawHttpClient client(Port());
  Value seen;
  // The names come in mixed case, so a filter that compares case exactly would let some through.
  // X-Hop-Secret is an ordinary name that becomes hop-by-hop because the Connection header lists
  // it.
  RawHttpAnswer r = Through(
      client, *connector,
      TunnelGet("/",
                "x-forwarded-for: 6.6.6.6\r\nX-FORWARDED-PROTO: https\r\n"
                "x-forwarded-host: evil.example\r\nConnection: keep-alive, X-Hop-Secret\r\n"
                "X-Hop-Secret: 1\r\nX-Kept: yes\r\nx-kept: again\r\n"
                "FORWARDED: for=6.6.6.6;proto=https\r\nx-real-ip: 6.6.6.6\r\n"
                "True-Client-IP: 6.6.6.6\r\nx-forwarded-port: 443\r\n"
                "X-Forwarded-Server: evil.example\r\n"),
      [](const std::string& id) { return Answer(id, 204, {}, ""); }, &seen);
  EXPECT_EQ(r.status, 204);
  ASSERT_TRUE(seen["headers"].is_object());
  const Object& headers = seen["headers"].as_object();
  const std::string tunnel_host = "web--" + project_ + ".localhost:" + server_->port();
  // This is the whole set, so a header that slips through fails the test as surely as a wrong
  // value. The two X-Kept lines are joined in order under the first spelling, and the caller's
  // Connection and Host are gone.
  Object expected{{"Forwarded", Value("for=127.0.0.1;proto=http;host=\"" + tunnel_host + "\"")},
                  {"X-Forwarded-For", Value("127.0.0.1")},
                  {"X-Forwarded-Host", Value(tunnel_host)},
                  {"X-Forwarded-Port", Value(server_->port())},
                  {"X-Forwarded-Proto", Value("http")},
                  {"X-Kept", Value("yes, again")},
                  {"X-Real-IP", Value("127.0.0.1")}};
  EXPECT_EQ(output::WriteCompact(Value(headers)), output::WriteCompact(Value(expected)));
}

TEST_F(RelayHostileTest, EachTunnelHasAnOriginOfItsOwn) {
  // The capital is deliberate, for the lookup by lower-case host below. No connector dials this
  // tunnel, which is what makes it answer 502.
  Ok({"tunnel", "create", "Api", "--address", "127.0.0.1:1"});
  auto connector = Dial("alice", "");
  ASSERT_TRUE(connector->ok());
  std::string web_host = "web--" + project_ + ".localhost:" + server_->port();
  EXPECT_EQ(Json({"tunnel", "get", "web"}).GetString("public_origin"), "http://" + web_host);

  struct Relayed {
    std::string target;
    std::string path;
    std::string query;
  };
  // Everything on the origin goes to its tunnel, the API's paths included.
  const Relayed relayed[] = {
      {"/", "/", ""}, {"/a/b%20c?x=1", "/a/b%20c", "x=1"}, {"/projects", "/projects", ""}};
  // The path is relayed still percent-encoded and the query without its question mark. /projects
  // shows that the host is looked at before the path.
  for (const Relayed& c : relayed) {
    SCOPED_TRACE(c.target);
    RawHttpClient client(Port());
    Value seen;
    RawHttpAnswer r = Through(
        client, *connector, Get(c.target, web_host),
        [](const std::string& id) { return Answer(id, 200, {}, "web"); }, &seen);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "web");
    EXPECT_EQ(seen.GetString("path"), c.path);
    EXPECT_EQ(seen.GetString("query"), c.query);
    EXPECT_EQ(seen["headers"].GetString("X-Forwarded-Host"), web_host);
  }

  struct Refused {
    std::string host;
    int status;
    std::string error;
  };
  // Browsers send host names in lower case: "Api" is found as "api".
  const Refused refused[] = {
      {"api--" + project_ + ".localhost:" + server_->port(), 502, "tunnel Api has no connector"},
      {"nope--" + project_ + ".localhost:" + server_->port(), 404, "no tunnel nope"},
  };
  // The two failures stay distinct: 502 for a tunnel that exists but has no connector, 404 for a
  // name that is unknown. The first message uses the stored spelling, Api.
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.host);
    RawHttpClient client(Port());
    // Sent without Through, because no connector is meant to see these requests.
    RawHttpAnswer r = client.Exchange(Get("/", c.host));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
}

// What a user or a connector controls never shares the API's origin: a
// tunnel's public path and a public file asked for there send the browser
// to their own origin, and nothing is relayed or served on the way.
TEST_F(RelayHostileTest, TheApisHostSendsUserContentToItsOwnOrigin) {
  auto connector = Dial("alice", "");
  ASSERT_TRUE(connector->ok());
  const std::string port = server_->port();
  const std::string tunnel = "http://web--" + project_ + ".localhost:" + port;
  // The order of the parts differs between the two origins: a tunnel's name comes before the
  // project, while --files comes after it.
  const std::string files = "http://" + project_ + "--files.localhost:" + port;
  EXPECT_EQ(Json({"tunnel", "get", "web"}).GetString("public_origin"), tunnel);
  // The rest of the path and the query are kept as sent, so a%20b stays encoded. The prefix is
  // matched after decoding, %74 being the letter t, and a tunnel path with nothing after the name
  // leads to "/".
  struct Case {
    std::string method, host, target, location;
  } cases[] = {
      {"GET", "127.0.0.1", "/t/" + project_ + "/web/a%20b/?x=1&y=%2F",
       tunnel + "/a%20b/?x=1&y=%2F"},
      {"GET", "localhost", "/t/" + project_ + "/web", tunnel + "/"},
      {"POST", "[::1]", "/t/" + project_ + "/web/hook", tunnel + "/hook"},
      {"GET", "127.0.0.1", "/%74/" + project_ + "/web/sw.js", tunnel + "/sw.js"},
      {"GET", "127.0.0.1", "/public/" + project_ + "/files/site/a%20b.html?v=2",
       files + "/site/a%20b.html?v=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + c.target);
    RawHttpClient client(Port());
    // Content-Length: 0 tells the server that the POST has no body to wait for.
    RawHttpAnswer r = client.Exchange(c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                      ":" + port + "\r\nContent-Length: 0\r\n\r\n");
    // A 307 obliges the client to repeat the same method, so the POST to /hook stays a POST at the
    // new address.
    EXPECT_EQ(r.status, 307) << r.head << r.body;
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_NE(r.body.find(c.location), std::string::npos) << r.body;
  }
  // None of them reached the connector.
  EXPECT_FALSE(connector->NextRequest(200ms).has_value());

  // Names under localhost that are none of the server's origins are not
  // answered at all.
  for (const std::string& host :
       std::vector<std::string>{"a.b.localhost", "x.web--" + project_ + ".localhost",
                                "sh_op.localhost", "dashboard.localhost.example"}) {
    SCOPED_TRACE(host);
    RawHttpClient client(Port());
    // /health answers 200 on the API's host, so the 421 is due to the host name and not to the
    // path. The last name merely contains .localhost in its middle, which must not be enough.
    EXPECT_EQ(client.Exchange(Get("/health", host + ":" + port)).status, 421);
  }
}

// A connector may not widen a service worker's reach beyond its path.
TEST_F(RelayHostileTest, ServiceWorkerScopeIsNeverRelayed) {
  auto connector = Dial("alice", "");
  ASSERT_TRUE(connector->ok());
  RawHttpClient client(Port());
  // The header is sent twice in different case, so dropping the first match or one spelling is not
  // enough.
  RawHttpAnswer r = Through(client, *connector, TunnelGet("/sw.js"), [](const std::string& id) {
    return Answer(id, 200,
                  Object{{"Service-Worker-Allowed", Value("/")},
                         {"service-worker-allowed", Value("/")},
                         {"Content-Type", Value("text/javascript")},
                         {"X-Ok", Value("kept")}},
                  "self.onfetch = () => {};");
  });
  EXPECT_EQ(r.status, 200) << r.head;
  // The search leaves out the first letter, so this line finds the name with either a large or a
  // small s; the next one covers the spelling in lower case.
  EXPECT_EQ(r.head.find("ervice-Worker-Allowed"), std::string::npos) << r.head;
  EXPECT_EQ(r.head.find("ervice-worker-allowed"), std::string::npos) << r.head;
  // An ordinary header has to survive, which rules out that the relay simply dropped them all.
  EXPECT_EQ(r.Header("X-Ok"), "kept");
  EXPECT_EQ(r.body, "self.onfetch = () => {};");
}

TEST_F(RelayHostileTest, PublicDocumentsAreServedSandboxed) {
  const std::string policy =
      "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";
  struct Case {
    std::string file;
    std::string content;
    std::string csp;
  };
  // Documents in which a browser could run script get the policy. The text file holds the same
  // script and gets none, as nosniff keeps it plain text. An empty csp in the table expects no
  // policy.
  const Case cases[] = {
      {"page.html", "<script>alert(1)</script>", policy},
      {"pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>",
       policy},
      {"data.xml", "<a/>", policy},
      {"notes.txt", "<script>alert(1)</script>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string local = home_ / c.file;
    WriteTextFile(local, c.content);
    // --public is what lets the request below succeed, since that request carries no credentials.
    Ok({"file", "upload", "--public", local, c.file});
    RawHttpClient client(Port());
    RawHttpAnswer r =
        client.Exchange(Get("/" + c.file, project_ + "--files.localhost:" + server_->port()));
    EXPECT_EQ(r.status, 200) << r.head;
    // The content comes back unchanged: the protection lies in the headers, and the script is not
    // cut out.
    EXPECT_EQ(r.body, c.content);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"), c.csp) << r.Header("Content-Type");
  }
}

TEST_F(RelayHostileTest, TakingOverATunnelNeedsAdminAndIsRecorded) {
  Register("bob", "bob");
  Register("carol", "carol");
  // Without --role bob becomes a plain member, who belongs to the project but may not replace a
  // connector. carol's admin role is the one difference that counts below.
  Ok({"project", "add-member", "bob"});
  Ok({"project", "add-member", "carol", "--role", "admin"});
  auto alice = Dial("alice", "");
  ASSERT_TRUE(alice->ok());

  // A member may not take a teammate's traffic.
  auto bob = Dial("bob", "bob");
  EXPECT_FALSE(bob->ok());
  EXPECT_EQ(bob->dial_status(), 403);
  RawHttpClient client(Port());
  // The inner lambda takes a copy of `who`, because it is called after the outer one has returned
  // and its parameter is gone.
  auto echo = [](const std::string& who) {
    return [who](const std::string& id) { return Answer(id, 200, {}, who); };
  };
  // Traffic still reaches alice after bob's dial, so the refusal came before her connector was
  // touched.
  EXPECT_EQ(Through(client, *alice, TunnelGet("/"), echo("alice")).body, "alice");

  // An admin may; the connector it replaces is told why, and it is audited.
  auto carol = Dial("carol", "carol");
  ASSERT_TRUE(carol->ok()) << carol->dial_status() << " " << carol->dial_body();
  std::optional<std::string> reason = alice->WaitClosed(10s);
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find("taken over"), std::string::npos) << *reason;
  // The client is the one that reached alice before, so the change of connector takes effect for
  // the next request on a connection already open.
  EXPECT_EQ(Through(client, *carol, TunnelGet("/"), echo("carol")).body, "carol");
  RunResult audit = Ok({"audit", "list"});
  size_t row = audit.out.find("take_over_tunnel");
  ASSERT_NE(row, std::string::npos) << audit.out;
  // rfind steps back to the newline before the match and + 1 moves to the start of that row. If
  // there were none, npos + 1 would give 0, the start of the text. The next line cuts the row at
  // its end.
  std::string line = audit.out.substr(audit.out.rfind('\n', row) + 1);
  line = line.substr(0, line.find('\n'));
  EXPECT_NE(line.find("carol"), std::string::npos) << line;
  EXPECT_NE(line.find("from alice"), std::string::npos) << line;
  // The refused dial changed nothing.
  EXPECT_EQ(audit.out.find("take_over_tunnel", row + 1), std::string::npos) << audit.out;
  // The server's log (standard error here) tells the same story.
  BackgroundProcess& server = server_->process();
  // The log is written by another process, so the test waits for the detach line before it takes
  // the copy that the checks below read.
  EXPECT_TRUE(server.WaitForErr(" alice tunnel-detach " + project_ + "/", 10s)) << server.err();
  std::string log = server.err();
  EXPECT_NE(log.find(" carol tunnel-takeover " + project_ + "/"), std::string::npos) << log;
  EXPECT_NE(log.find(": the tunnel was taken over by another user's connector\n"),
            std::string::npos)
      << log;
  // A refused dial leaves no tunnel line of any kind under bob's name.
  EXPECT_EQ(log.find(" bob tunnel-"), std::string::npos) << log;
}

}  // namespace
}  // namespace zori::testing
