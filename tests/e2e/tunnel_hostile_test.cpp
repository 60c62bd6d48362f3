// `zori tunnel connect` against local services and a platform that answer
// with what no HTTP parser can hold or with the loose heads of small
// servers: the one request or dial affected fails, and the connector goes on.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/keys.h"
#include "output/json.h"
#include "support/background_process.h"
#include "support/e2e.h"
#include "support/fake_tunnel_server.h"
#include "support/raw_server.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;

class TunnelHostileTest : public E2eTest {
 protected:
  TunnelHostileTest() { env_["ZORI_TUNNEL_TEST_TIMINGS"] = "retry=200,handshake=3000,local=2000"; }

  void LoginAt(const std::string& base_url) {
    client::Credentials creds = Login();
    creds.BaseURL = base_url;
    WriteTextFile(CredsFile(), client::SerializeCredentials(creds), 0600);
  }

  RunOptions Options() const {
    RunOptions options;
    options.env = env_;
    options.cwd = cwd_;
    return options;
  }

  // Starts the connector for one tunnel "web" and waits until it is up.
  std::unique_ptr<BackgroundProcess> Connect(const std::string& address) {
    server_.ServeTunnelList("proj1", R"([{"name":"web","redirect_address":")" + address + R"("}])");
    auto process = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"tunnel", "connect"}, Options());
    EXPECT_TRUE(process->WaitForOut("] Connected\n", 5s)) << process->err();
    EXPECT_TRUE(server_.WaitForConnections(1, 5s));
    return process;
  }

  static std::string RequestMessage(const std::string& id, const std::string& method,
                                    const std::string& path) {
    return R"({"id":")" + id + R"(","method":")" + method + R"(","path":")" + path +
           R"(","query":"","headers":{},"body":""})";
  }

  static std::string ErrorOf(const output::Value& answer) {
    EXPECT_EQ(answer["status"].as_number(), 502);
    auto doc = output::ParseJSON(BodyOf(answer));
    return doc && doc->is_object() ? doc->GetString("error") : "";
  }

  static void Stop(BackgroundProcess& process) {
    process.Signal(SIGINT);
    auto status = process.Wait(5s);
    ASSERT_TRUE(status.has_value()) << process.out();
    EXPECT_EQ(*status, 0);
  }

  FakeTunnelServer server_;
};

// A local service answering with heads the parser cannot hold costs that one
// request a 502; loose heads of small servers are read; the connector
// serves the next request either way.
TEST_F(TunnelHostileTest, HostileLocalAnswersCostOnlyTheirOwnRequest) {
  LoginAt(server_.base_url());
  auto good = [](const std::string& head) {
    return head + "Content-Length: 2\r\nConnection: close\r\n\r\nok";
  };
  const std::map<std::string, std::string> answers = {
      {"/long-value", good("HTTP/1.1 200 OK\r\nX-Big: " + std::string(64 << 10, 'v') + "\r\n")},
      {"/long-name", good("HTTP/1.1 200 OK\r\n" + std::string(1 << 20, 'n') + ": v\r\n")},
      {"/many", good("HTTP/1.1 200 OK\r\n" +
                     [] {
                       std::string lines;
                       for (int i = 0; i < 100000; ++i) lines += "A: b\r\n";
                       return lines;
                     }())},
      {"/no-reason", "HTTP/1.1 200\nContent-Length: 2\nConnection: close\n\nok"},
      {"/ok", good("HTTP/1.1 200 OK\r\n")},
  };
  RawServer local([&](RawConnection& conn) {
    RawRequest req = conn.ReadRequest();
    std::string path = req.request_line.substr(4, req.request_line.rfind(' ') - 4);
    auto it = answers.find(path);
    conn.Write(it == answers.end() ? good("HTTP/1.1 404 Not Found\r\n") : it->second);
  });
  std::string address = "127.0.0.1:" + std::to_string(local.port());
  auto process = Connect(address);
  struct Case {
    std::string path;
    std::string error;  // empty: served with "ok"
  };
  const std::string line_error = "server response header line exceeded 65533 bytes; aborted";
  const std::vector<Case> cases = {
      {"/long-value", line_error},
      {"/long-name", line_error},
      {"/many", ""},
      {"/no-reason", ""},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string id = c.path.substr(1);
    server_.Push(RequestMessage(id, "GET", c.path));
    server_.Push(RequestMessage(id + "-next", "GET", "/ok"));
    expected += 2;
    ASSERT_TRUE(server_.WaitForMessages(expected, 10s));
    auto got = server_.Answers();
    if (c.error.empty()) {
      EXPECT_EQ(got[id]["status"].as_number(), 200);
      EXPECT_EQ(BodyOf(got[id]), "ok");
    } else {
      EXPECT_EQ(ErrorOf(got[id]),
                "Local service unreachable: Get \"http://" + address + c.path + "\": " + c.error);
    }
    EXPECT_EQ(got[id + "-next"]["status"].as_number(), 200);
    EXPECT_EQ(BodyOf(got[id + "-next"]), "ok");
  }
  EXPECT_EQ(server_.connections(), 1u);
  EXPECT_EQ(process->err(), "");
  Stop(*process);
}

// An upgrade answered with a head too big to hold is a failed connection
// like any other: reported, and dialled again.
TEST_F(TunnelHostileTest, AnOversizedHandshakeAnswerIsAFailedDial) {
  std::atomic<int> dials{0};
  RawServer platform([&](RawConnection& conn) {
    RawRequest req = conn.ReadRequest();
    if (req.request_line.starts_with("GET /projects/proj1/tunnels ")) {
      std::string list = R"([{"name":"web","redirect_address":"127.0.0.1:1"}])";
      conn.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(list.size()) + "\r\nConnection: close\r\n\r\n" + list);
      return;
    }
    ++dials;
    conn.Write("HTTP/1.1 101 Switching Protocols\r\nX-Big: " + std::string(1 << 20, 'v') +
               "\r\n\r\n");
  });
  LoginAt(platform.url());
  BackgroundProcess process({"tunnel", "connect"}, Options());
  EXPECT_TRUE(process.WaitForErr("[web] Connection failed: ", 5s, 2)) << process.err();
  EXPECT_GE(dials.load(), 2);
  EXPECT_FALSE(process.Wait(0ms).has_value());
  Stop(process);
}

}  // namespace
}  // namespace zori::testing
