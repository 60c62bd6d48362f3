// The dashboard: its key and cookie, what it refuses, escaping of what
// users stored, paging, previews, caught mail and tunnels, against a real
// zori-local; and its pure pieces (HTML escaping, mail reading, the relay's
// memory of requests) in process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "local/dashboard/html.h"
#include "local/dashboard/mail.h"
#include "local/local_platform.h"
#include "local/tunnel_hub.h"
#include "output/json.h"
#include "support/raw_connector.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;
using local::dashboard::Html;

// DashboardTest takes the dashboard's address and key from the server's output and then acts as a
// browser over raw HTTP: Get sends a bare request, Page adds the cookie, and Body also expects
// status 200. Stored data is put in with commands, or written straight into the outbox for mail,
// and the tests then look for exact pieces of HTML. The key changes with a restart, so SetUp has
// to run again after Restart. The plain TEST cases at the end call the HTML, mail and relay code
// directly and need no server.
constexpr const char* kHostile = "<script>alert(1)</script>\"'&";
// This must stay the exact escaped form of kHostile. The five characters < > " ' & become
// entities, while the parentheses and the slash stay as they are.
constexpr const char* kEscaped = "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;";

// The smallest PNG: one transparent pixel.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\r"
    "IDAT\x78\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// The fixture registers no account, because the dashboard is opened with the key and not with a
// login. Tests that need a project register alice themselves.
class DashboardTest : public LocalTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_->process().WaitForOut("Dashboard: ", 10s));
    // The listening line comes first, so the second newline ends the line with the address.
    // Without this wait the output could stop in the middle of the key, and the cut below would
    // keep only part of it.
    ASSERT_TRUE(server_->process().WaitForOut("\n", 10s, 2));
    std::string out = server_->process().out();
    size_t at = out.find("Dashboard: ");
    // 11 is the length of "Dashboard: ", and the 7 below is the length of "?token=".
    address_ = out.substr(at + 11, out.find('\n', at) - at - 11);
    token_ = address_.substr(address_.find("?token=") + 7);
  }

  int Port() { return std::stoi(server_->port()); }

  // The connection goes to the server's port, and the Host header is what selects the dashboard.
  // Each call uses a new client, so no cookie carries over. Every line in headers must end with
  // its own \r\n, because the blank line that closes the head follows directly.
  RawHttpAnswer Get(const std::string& target, const std::string& headers = "",
                    const std::string& method = "GET") {
    RawHttpClient client(Port());
    return client.Exchange(method + " " + target + " HTTP/1.1\r\nHost: dashboard.localhost:" +
                           server_->port() + "\r\n" + headers + "\r\n");
  }
  // A page as the browser that holds the cookie gets it.
  RawHttpAnswer Page(const std::string& target) {
    return Get(target, "Cookie: zori_dashboard=" + token_ + "\r\n");
  }
  std::string Body(const std::string& target) {
    RawHttpAnswer r = Page(target);
    // This is EXPECT because gtest's ASSERT macros work only in functions that return void. After
    // a failure the caller goes on with the body of the error page.
    EXPECT_EQ(r.status, 200) << target << "\n" << r.body;
    return r.body;
  }

  std::string address_;
  std::string token_;
};

TEST_F(DashboardTest, TheAddressAtStartCarriesAFreshRandomKey) {
  // The address is rebuilt from its parts, which shows that nothing follows the key.
  EXPECT_EQ(address_, "http://dashboard.localhost:" + server_->port() + "/?token=" + token_);
  EXPECT_EQ(token_.size(), 64u);
  // npos here means that every character is a lower-case hex digit, so the 64 digits stand for 32
  // bytes.
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The listening line stays the first line, as scripts read it.
  EXPECT_EQ(server_->process().out().rfind("zori-local listening on ", 0), 0u);
  std::string before = token_;
  Restart();
  // Called by hand to read the new address and key, since the members still hold those from before
  // the restart.
  SetUp();
  EXPECT_NE(token_, before);
}

TEST_F(DashboardTest, TheKeyIsTradedForACookieAndNothingElseLetsIn) {
  RawHttpAnswer none = Get("/");
  EXPECT_EQ(none.status, 401);
  // The refusal tells the reader which line of the server's output holds the key.
  EXPECT_NE(none.body.find("Dashboard: "), std::string::npos);
  EXPECT_EQ(none.Header("Set-Cookie"), "");

  // The right key: the cookie, and the same page without the key.
  RawHttpAnswer in = Get("/_dashboard/audit?page=2&token=" + token_);
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.Header("Location"), "/_dashboard/audit?page=2");
  EXPECT_EQ(in.Header("Set-Cookie"),
            "zori_dashboard=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(Get("/?token=" + token_).Header("Location"), "/");

  std::string wrong = token_;
  // The first digit becomes b if it was a, and a otherwise, so it is sure to differ. The length
  // and alphabet stay right, which leaves the value as the only reason to refuse.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // 401 means that no valid key or cookie came. 403 means that the cookie was right but the
  // request was marked as cors, as a script's fetch would be. A request without Sec-Fetch-Mode is
  // let in, as the case with several cookies shows.
  struct Case {
    const char* name;
    std::string target, headers;
    int status;
  } cases[] = {
      {"wrong key", "/?token=" + wrong, "", 401},
      {"short key", "/?token=" + token_.substr(0, 10), "", 401},
      {"wrong cookie", "/", "Cookie: zori_dashboard=" + wrong + "\r\n", 401},
      {"cookie of another name", "/", "Cookie: other=" + token_ + "\r\n", 401},
      {"right cookie among others", "/", "Cookie: a=1; zori_dashboard=" + token_ + "; b=2\r\n",
       200},
      {"a script's request", "/",
       "Cookie: zori_dashboard=" + token_ + "\r\nSec-Fetch-Mode: cors\r\n", 403},
      {"a page opened", "/",
       "Cookie: zori_dashboard=" + token_ + "\r\nSec-Fetch-Mode: navigate\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpAnswer r = Get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // No case hands out a cookie, not even those that are let in, because only the trade of the
    // right key sets one.
    EXPECT_EQ(r.Header("Set-Cookie"), "");
  }
}

TEST_F(DashboardTest, AnswersCarryTheirPolicyAndOnlyShow) {
  RawHttpAnswer r = Page("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Security-Policy"),
            "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
            "frame-ancestors 'none'; base-uri 'none'");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  // The refusal page for a visitor without a cookie carries the same policy as a page that is
  // shown.
  EXPECT_EQ(Get("/").Header("Content-Security-Policy"), r.Header("Content-Security-Policy"));
  // Pages are read on the worker threads; the log still names them.
  EXPECT_TRUE(server_->process().WaitForErr("GET / 200 ", 10s)) << server_->process().err();

  // The cookie is right, so the 405 is about the method and not about the login.
  RawHttpAnswer post =
      Get("/", "Cookie: zori_dashboard=" + token_ + "\r\nContent-Length: 0\r\n", "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  // Get sends no cookie, so the style sheet is also there for a browser that has not signed in.
  EXPECT_EQ(Get("/_dashboard/style.css").Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(Page("/_dashboard/nothing/here").status, 404);
  // Only its own host gets the dashboard: not the API's names, nor a
  // tunnel's or a domain's.
  for (std::string host : {"127.0.0.1", "localhost", "[::1]", "app.localhost",
                           "web--prj_1.localhost", "prj_1--files.localhost"}) {
    // The right key is used on every host, at the root and deeper down. A host that wrongly took
    // it would give itself away with a cookie or a page.
    for (std::string target : {"/?token=" + token_, "/_dashboard/audit?token=" + token_}) {
      SCOPED_TRACE(host + target);
      RawHttpAnswer other = GetOn(host, target);
      // Not found, or (the files origin's "/") no file named.
      EXPECT_TRUE(other.status == 404 || other.status == 400) << other.status << other.body;
      EXPECT_EQ(other.Header("Set-Cookie"), "");
      EXPECT_EQ(other.body.find("<html"), std::string::npos);
    }
  }
  // The API's own root page does tell where the dashboard is.
  EXPECT_NE(GetOn("127.0.0.1", "/").body.find("http://dashboard.localhost:" + server_->port()),
            std::string::npos);
}

// The dashboard's host serves the dashboard and nothing else: neither the
// API nor anything a user or a connector controls.
TEST_F(DashboardTest, ItsHostServesTheDashboardAlone) {
  Register("alice");
  Ok({"project", "create", "demo", "--use"});
  std::string project = CredsField("active_project_id");
  // No connector is started for this tunnel; it only has to exist so that its path could be
  // matched.
  Ok({"tunnel", "create", "web", "--address", "127.0.0.1:1"});
  std::string local = home_ / "page.html";
  { std::ofstream(local) << "<p>mine</p>"; }
  // The braces above close the stream, so the whole file is on disk before the upload reads it.
  Ok({"file", "upload", "--public", local, "page.html"});
  // These paths belong to the API, the tunnel relay, public files and domains. Page sends the
  // right cookie, so a 404 cannot come from a missing login.
  for (const std::string& target :
       std::vector<std::string>{"/health", "/projects", "/t/" + project + "/web/",
                                "/public/" + project + "/files/page.html", "/_domain/app/"}) {
    SCOPED_TRACE(target);
    RawHttpAnswer r = Page(target);
    EXPECT_EQ(r.status, 404) << r.head << r.body;
    EXPECT_EQ(r.Header("Location"), "");
    EXPECT_EQ(r.body.find("mine"), std::string::npos);
  }
  // Nothing was relayed to the tunnel.
  EXPECT_EQ(Body("/_dashboard/projects/" + project + "/tunnels").find("<td>GET</td>"),
            std::string::npos);
}

// A HEAD answer tells the length and sends no body: on a kept-alive
// connection the next answer follows its head at once.
TEST_F(DashboardTest, HeadSendsTheHeadOnly) {
  std::string host = "Host: dashboard.localhost:" + server_->port() + "\r\n";
  std::string cookie = "Cookie: zori_dashboard=" + token_ + "\r\n";
  // The length is taken from a GET of the same page, because a HEAD answer must announce the size
  // that GET would send.
  size_t length = Page("/").body.size();
  ASSERT_GT(length, 0u);

  // A plain socket keeps every byte that arrives on one connection, so a body sent after the HEAD
  // answer could not go unnoticed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With the ten second limit a read on a connection that stays open fails and ends the loop
  // below, instead of hanging the test.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Both requests go out in one write. The first leaves the connection open, and the second asks
  // for it to be closed, which is what ends the read loop.
  std::string requests = "HEAD / HTTP/1.1\r\n" + host + cookie + "\r\n" +
                         "GET /_dashboard/style.css HTTP/1.1\r\n" + host +
                         "Connection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  std::string head = got.substr(0, end);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(length)), std::string::npos) << head;
  // The second status line must start right after the blank line of the first answer. A single
  // byte of body would push it away from position 0.
  EXPECT_EQ(got.substr(end + 4).rfind("HTTP/1.1 200", 0), 0u) << got.substr(end + 4, 200);
}

TEST_F(DashboardTest, WhatUsersStoredIsShownAsTextEverywhere) {
  Register("alice");
  Ok({"project", "create", "demo", "--use"});
  std::string project = CredsField("active_project_id");
  Ok({"kv", "set", kHostile, kHostile});
  std::string table = std::string(kHostile);
  // Inside a quoted SQL name a double quote is written twice, and inside the string value below
  // the single quote is. Both are therefore stored as exactly kHostile.
  std::string quoted = "\"" + std::string("<script>alert(1)</script>\"\"'&") + "\"";
  Ok({"db", "execute", "CREATE TABLE " + quoted + " (v TEXT)"});
  Ok({"db", "execute",
      "INSERT INTO " + quoted + " VALUES ('" + std::string("<script>alert(1)</script>\"''&") +
          "')"});
  std::string file_name = "docs/" + std::string(kHostile) + ".txt";
  std::string local = home_ / "x.txt";
  { std::ofstream(local) << kHostile; }
  Ok({"file", "upload", local, file_name});

  std::string base = "/_dashboard/projects/" + project;
  for (const std::string& target :
       {base + "/kv", base + "/sql", base + "/sql/table?name=" + local::dashboard::UrlEncode(table),
        base + "/files", base + "/file?path=" + local::dashboard::UrlEncode(file_name),
        std::string("/_dashboard/audit")}) {
    SCOPED_TRACE(target);
    std::string body = Body(target);
    EXPECT_EQ(body.find("<script>"), std::string::npos);
    // The escaped text must be present as well, or a page that showed nothing at all would pass
    // the check above.
    EXPECT_NE(body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  }
  // The value itself, whole, and links with the name percent-encoded.
  EXPECT_NE(Body(base + "/kv").find(kEscaped), std::string::npos);
  // In a link the name is percent-encoded, not written with entities: the double quote is %22 here
  // and &quot; in the text.
  EXPECT_NE(Body(base + "/sql").find("name=%3Cscript%3Ealert%281%29%3C%2Fscript%3E%22%27%26"),
            std::string::npos);
  EXPECT_EQ(Page(base + "/sql/table?name=nosuch").status, 404);
  EXPECT_EQ(Page("/_dashboard/projects/prj_nosuch/kv").status, 404);
}

TEST_F(DashboardTest, TablesAndListingsComeInPagesOfFifty) {
  Register("alice");
  Ok({"project", "create", "demo", "--use"});
  std::string project = CredsField("active_project_id");
  Ok({"db", "execute", "CREATE TABLE t (n INTEGER)"});
  // The recursive query counts from 1 to 120 and fills the table in one statement, which gives
  // pages of 50, 50 and 20 rows.
  Ok({"db", "execute",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 120) "
      "INSERT INTO t SELECT x FROM c"});
  std::string base = "/_dashboard/projects/" + project + "/sql/table?name=t";
  struct Case {
    int page;
    int first, last;
    bool next;
  } cases[] = {{1, 1, 50, true}, {2, 51, 100, true}, {3, 101, 120, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::string body = Body(base + "&page=" + std::to_string(c.page));
    // The cell tags are part of the search, so that 1 is not found inside 10 or 51. The rows just
    // before and just after the page must be absent, which catches a page that is off by one.
    EXPECT_NE(body.find("<td>" + std::to_string(c.first) + "</td>"), std::string::npos);
    EXPECT_NE(body.find("<td>" + std::to_string(c.last) + "</td>"), std::string::npos);
    EXPECT_EQ(body.find("<td>" + std::to_string(c.first - 1) + "</td>"), std::string::npos);
    EXPECT_EQ(body.find("<td>" + std::to_string(c.last + 1) + "</td>"), std::string::npos);
    // Page 3 ends with row 120, the last one, so it offers no link onward.
    EXPECT_EQ(c.next, body.find("Next") != std::string::npos);
  }
  // Key-value pairs page the same way.
  for (int i = 0; i < 55; ++i) Ok({"kv", "set", "k" + std::to_string(100 + i), "v"});
  std::string kv = "/_dashboard/projects/" + project + "/kv";
  // The keys run from k100 to k154, all with three digits, so text order equals number order. The
  // fiftieth is k149, and k150 opens the second page.
  EXPECT_NE(Body(kv).find("<td>k149</td>"), std::string::npos);
  EXPECT_EQ(Body(kv).find("<td>k150</td>"), std::string::npos);
  EXPECT_NE(Body(kv + "?page=2").find("<td>k154</td>"), std::string::npos);
}

TEST_F(DashboardTest, FilesArePreviewedAsTextOrImage) {
  Register("alice");
  Ok({"project", "create", "demo", "--use"});
  std::string project = CredsField("active_project_id");
  std::string png = home_ / "dot.png";
  { std::ofstream(png, std::ios::binary) << kPng; }
  Ok({"file", "upload", png, "img/dot.png"});
  std::string text = home_ / "big.txt";
  { std::ofstream(text) << std::string(100 * 1024, 'x') << "THE-END"; }
  Ok({"file", "upload", text, "big.txt"});

  std::string base = "/_dashboard/projects/" + project;
  std::string page = Body(base + "/file?path=img%2Fdot.png");
  size_t src = page.find("<img class=\"preview\" src=\"");
  ASSERT_NE(src, std::string::npos) << page;
  // 26 is the length of the text searched for above, so src now stands at the first character of
  // the URL.
  src += 26;
  std::string url = page.substr(src, page.find('"', src) - src);
  // The URL was escaped for the attribute, so &amp; is turned back into & as a browser would do
  // before it asks for the image.
  for (size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
  RawHttpAnswer image = Page(url);
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.Header("Content-Type"), "image/png");
  // kPng is built with an explicit length of 67, so its zero bytes are kept and the whole file is
  // compared.
  EXPECT_EQ(image.body, kPng);
  // Without the proof the page gave it, an image is not served.
  std::string forged = url.substr(0, url.find("&mac=")) + "&mac=" + std::string(64, '0');
  EXPECT_EQ(Page(forged).status, 403);
  EXPECT_EQ(Page(url.substr(0, url.find("&mac="))).status, 403);

  std::string big = Body(base + "/file?path=big.txt");
  EXPECT_NE(big.find("<pre>xxxx"), std::string::npos);
  // The file has 100 * 1024 + 7 = 102407 bytes, and the marker sits at the very end, far beyond
  // the first 65536 bytes that are shown.
  EXPECT_EQ(big.find("THE-END"), std::string::npos);
  EXPECT_NE(big.find("The first 64 KiB of 102407 bytes are shown."), std::string::npos);
}

TEST_F(DashboardTest, CaughtMailIsListedNewestFirstAndShownAsText) {
  // This has to come before any registration, because registering puts a mail into the outbox too.
  EXPECT_NE(Body("/_dashboard/mail").find("No mail caught yet"), std::string::npos);
  std::filesystem::create_directories(data_ / "outbox");
  {
    std::ofstream(data_ / "outbox/20261216T021500Z-msg_00000000000000a1.eml")
        << "From: app@demo.test\r\nTo: someone@example.com\r\nSubject: First\r\n\r\nhello\r\n";
  }
  {
    std::ofstream(data_ / "outbox/20261216T031500Z-msg_00000000000000b2.eml")
        << "From: app@demo.test\r\nTo: other@example.com\r\n"
           "Subject: =?UTF-8?B?R3LDvMOfZQ==?= <b>\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
           "<script>alert(1)</script> caf=C3=A9 =\r\nsoft\r\n";
  }
  std::string list = Body("/_dashboard/mail");
  // The encoded word of the subject is shown decoded, and the <b> after it is escaped like other
  // text.
  size_t newer = list.find("Grüße &lt;b&gt;");
  size_t older = list.find(">First<");
  ASSERT_NE(newer, std::string::npos) << list;
  ASSERT_NE(older, std::string::npos);
  EXPECT_LT(newer, older);
  // The mail has no Date header, so the time comes from the file name: T031500Z is shown as
  // 03:15:00.
  EXPECT_NE(list.find("2026-12-16 03:15:00 UTC"), std::string::npos);
  std::string message =
      Body("/_dashboard/mail/message?name=20261216T031500Z-msg_00000000000000b2.eml");
  // In quoted-printable =C3=A9 is é, and a = at the end of a line joins it to the next, so "soft"
  // follows on the same line.
  EXPECT_NE(message.find("&lt;script&gt;alert(1)&lt;/script&gt; café soft"), std::string::npos)
      << message;
  EXPECT_EQ(message.find("<script>"), std::string::npos);
  // A path that leads out of the outbox, another file ending, a hidden name and a missing mail are
  // all answered with the same 404.
  for (const char* name : {"../platform.db", "x.txt", ".hidden.eml", "nosuch.eml"}) {
    EXPECT_EQ(
        Page(std::string("/_dashboard/mail/message?name=") + local::dashboard::UrlEncode(name))
            .status,
        404)
        << name;
  }

  // The platform's own mail is caught the same way, and is the newest.
  Register("alice");
  list = Body("/_dashboard/mail");
  size_t verification = list.find(">Your verification code<");
  ASSERT_NE(verification, std::string::npos) << list;
  EXPECT_LT(verification, list.find("Grüße &lt;b&gt;"));
  EXPECT_NE(list.find("alice@example.com"), std::string::npos);
}

TEST_F(DashboardTest, MembersDeadLettersAndCronRunsAreShown) {
  // Bob's account has to exist before alice can add him to her project.
  Register("bob", "bob");
  Register("alice");
  Ok({"project", "create", "demo", "--use"});
  std::string project = CredsField("active_project_id");
  Ok({"project", "add-member", "bob"});
  // With a single attempt allowed, one receive and one nack are enough to make the message dead.
  Json({"queue", "create", "q", "--max-attempts", "1"});
  std::string failing = Json({"queue", "push", "q", "will fail"}).GetString("id");
  Ok({"queue", "receive", "q"});
  EXPECT_EQ(Json({"queue", "nack", "q", failing, "--error", "boom"}).GetString("status"), "dead");
  // Pushed only now, so that the receive above could take nothing but the failing message.
  Json({"queue", "push", "q", "waits"});
  std::string job =
      Json({"cron", "create", "nightly", "0 3 * * *", "api", "--path", "/cleanup"}).GetString("id");
  Json({"cron", "trigger", job});

  std::string base = "/_dashboard/projects/" + project;
  std::string page = Body(base);
  EXPECT_NE(page.find("<td>alice</td><td>owner</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>bob</td><td>member</td>"), std::string::npos) << page;
  // The number counts queues and not messages: the one queue holds two messages at this point.
  EXPECT_NE(page.find(">Queues</a> (1)"), std::string::npos) << page;

  std::string dead = Body(base + "/queue?name=q&status=dead");
  EXPECT_NE(dead.find("<h2>Dead letters</h2>"), std::string::npos);
  EXPECT_NE(dead.find("<td>will fail</td>"), std::string::npos) << dead;
  EXPECT_NE(dead.find("<td>boom</td>"), std::string::npos);
  EXPECT_EQ(dead.find("waits"), std::string::npos);
  EXPECT_NE(Body(base + "/queue?name=q").find("<td>waits</td>"), std::string::npos);
  // An unknown status gives a 404 and does not fall back to the unfiltered list.
  EXPECT_EQ(Page(base + "/queue?name=q&status=bogus").status, 404);

  std::string jobs = Body(base + "/cron");
  EXPECT_NE(jobs.find(">nightly</a>"), std::string::npos) << jobs;
  EXPECT_NE(jobs.find("T03:00:00Z"), std::string::npos);
  std::string runs = Body(base + "/cron/job?id=" + job);
  EXPECT_NE(runs.find("<th>trigger</th>"), std::string::npos) << runs;
  // The run came from the trigger command and not from the schedule, so it is marked manual.
  EXPECT_NE(runs.find("<td>manual</td>"), std::string::npos) << runs;
}

TEST_F(DashboardTest, TunnelsShowTheirStateAndLastRequests) {
  Register("alice");
  Ok({"project", "create", "demo", "--use"});
  std::string project = CredsField("active_project_id");
  Ok({"tunnel", "create", "web", "--address", "127.0.0.1:1"});
  // No connector is attached, so the relay answers 502, and the failed request must still be
  // listed.
  RawHttpAnswer relayed = GetOn("web--" + project + ".localhost", "/hello%3Cb%3E?secret=1");
  EXPECT_EQ(relayed.status, 502);
  std::string body = Body("/_dashboard/projects/" + project + "/tunnels");
  EXPECT_NE(body.find("No connector"), std::string::npos) << body;
  EXPECT_NE(body.find("http://web--" + project + ".localhost:" + server_->port() + "/"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<td>GET</td><td>/hello%3Cb%3E</td><td>502</td>"), std::string::npos) << body;
  // The path is listed still percent-encoded, but the query is left out, since it may hold things
  // that should not be shown.
  EXPECT_EQ(body.find("secret"), std::string::npos);
}

TEST(DashboardHtml, EscapesEveryValue) {
  // Valid UTF-8 passes unchanged. In the last case FF can never occur in UTF-8, and C3 is followed
  // by a space instead of a continuation byte, so each of the two becomes the replacement
  // character EF BF BD.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain text", "plain text"},
      {kHostile, kEscaped},
      {"a\"b' onmouseover=x", "a&quot;b&#39; onmouseover=x"},
      {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
      {"bad \xFF\xC3 byte", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Html(c.in), c.out);
  }
  // The length 3 is needed because a plain C string would end at the zero byte. The expected
  // literal is split because a hex escape takes in every hex digit that follows, and the b would
  // become part of it.
  EXPECT_EQ(Html(std::string("a\0b", 3)),
            "a\xEF\xBF\xBD"
            "b");
  // The slash is encoded as well, so that a whole path fits into one query value, while ~ stays as
  // it is.
  EXPECT_EQ(local::dashboard::UrlEncode("a b/c?d=e&f#\xC3\xA9~"),
            "a%20b%2Fc%3Fd%3De%26f%23%C3%A9~");
  // Two encodings meet here: the & inside the value becomes %26, and the & between the parameters
  // becomes &amp; in the finished attribute.
  EXPECT_EQ(
      local::dashboard::Anchor(local::dashboard::Link("/x", {{"n", "a&b"}, {"m", "<"}}), "<i>"),
      "<a href=\"/x?n=a%26b&amp;m=%3C\">&lt;i&gt;</a>");
}

TEST(DashboardMail, ReadsHeadersAndTheTextPart) {
  using local::dashboard::DecodeHeaderValue;
  // The space between two neighbouring encoded words is dropped, so the one before "und" comes
  // from the underscore, which stands for a space in the q encoding. The space before the plain !
  // is kept.
  EXPECT_EQ(DecodeHeaderValue("=?UTF-8?B?R3LDvMOfZQ==?= =?utf-8?q?_und_Tsch=C3=BCss?= !"),
            "Grüße und Tschüss !");
  EXPECT_EQ(DecodeHeaderValue("=?ISO-8859-1?Q?caf=E9?="), "café");
  // Text that only starts like an encoded word is left as it stands.
  EXPECT_EQ(DecodeHeaderValue("plain =?bogus"), "plain =?bogus");

  // The HTML part comes first and the plain one second, so the text has to be chosen by its type
  // and not by its place. The subject is folded over two lines, and the preamble before the first
  // boundary belongs to no part.
  auto mail = local::dashboard::ParseMail(
      "From: a@b.test\r\nSubject: two\r\n lines\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"XX\"\r\n\r\n"
      "preamble\r\n--XX\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
      "--XX\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "aGVsbG8g\r\nd29ybGQ=\r\n--XX--\r\n");
  EXPECT_EQ(mail.Header("subject"), "two lines");
  ASSERT_TRUE(mail.has_text);
  EXPECT_EQ(mail.text, "hello world");

  EXPECT_EQ(local::dashboard::CaughtAt("20261216T021500Z-msg_1.eml"), "2026-12-16 02:15:00 UTC");
  // A name without a time stamp gives an empty string, not an error.
  EXPECT_EQ(local::dashboard::CaughtAt("late.eml"), "");
}

// A link that keeps what it is sent, for the hub.
class RecordingLink : public local::TunnelLink {
 public:
  void Send(std::string message) override { sent.push_back(std::move(message)); }
  void Close(std::string_view) override {}
  std::vector<std::string> sent;
};

TEST(DashboardTunnelHub, RemembersTheLastFiftyRelayedRequests) {
  local::TunnelHub hub;
  local::TunnelKey key{"prj_1", "web"};
  auto link = std::make_shared<RecordingLink>();
  ASSERT_TRUE(hub.Attach(key, link, "127.0.0.1", "usr_1", false));
  int answered = 0;
  // Sixty requests are ten more than the hub is expected to remember, so the oldest must drop out.
  for (int i = 0; i < 60; ++i) {
    local::RelayRequest request{"POST", "/n/" + std::to_string(i), "q=secret", {}, "", "", ""};
    auto id = hub.Relay(key, request, [&](local::Reply) { ++answered; });
    ASSERT_TRUE(id.has_value());
    // The answer names the id that Relay returned, which is how the hub matches it to the waiting
    // request and calls the callback.
    hub.Received(link.get(), "{\"id\":\"" + *id + "\",\"status\":201}");
  }
  auto late = hub.Relay(key, {"GET", "/slow", "", {}, "", "", ""}, [](local::Reply) {});
  // A request that is cancelled before any answer is remembered with status 504. Its own callback
  // does not count, so answered stays at 60.
  hub.Cancel(*late);
  EXPECT_EQ(answered, 60);
  auto recent = hub.Recent(key);
  ASSERT_EQ(recent.size(), local::TunnelHub::kRecentRelays);
  EXPECT_EQ(recent[0].path, "/slow");
  EXPECT_EQ(recent[0].status, 504);
  EXPECT_EQ(recent[1].method, "POST");
  EXPECT_EQ(recent[1].path, "/n/59");
  EXPECT_EQ(recent[1].status, 201);
  // 61 requests were relayed and 50 are kept, newest first: /slow and then /n/59 down to /n/11,
  // which makes 1 + 49.
  EXPECT_EQ(recent.back().path, "/n/11");
  hub.Close(key);
  // Closing the tunnel forgets its history too.
  EXPECT_TRUE(hub.Recent(key).empty());
}

TEST(DashboardTunnelHub, TheDashboardCookieIsNeverRelayed) {
  // Only the cookie with exactly this name is removed. zori_dashboard_x begins the same way and
  // must stay, and what remains must not keep a stray separator.
  struct Case {
    std::string cookie;
    std::string relayed;  // empty: no Cookie header at all
  } cases[] = {
      {"zori_dashboard=abc", ""},
      {"a=1; zori_dashboard=abc; b=2", "a=1; b=2"},
      {"zori_dashboard_x=1;zori_dashboard=abc", "zori_dashboard_x=1"},
      {"session=xyz", "session=xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie);
    local::RelayRequest request{"GET", "/", "", {{"Cookie", c.cookie}}, "", "", ""};
    auto message = output::ParseJSON(local::EncodeRelayRequest("req_1", request));
    ASSERT_TRUE(message.has_value());
    const output::Value& headers = (*message)["headers"];
    EXPECT_EQ(headers.GetString("Cookie"), c.relayed);
    // GetString gives an empty string for a missing header too, so the count is what shows that
    // the header is gone and not just empty.
    EXPECT_EQ(headers.as_object().count("Cookie"), c.relayed.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace zori::testing
