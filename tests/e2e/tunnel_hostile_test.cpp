// `zori tunnel connect` against local services and a platform that answer
// with what no HTTP parser can hold or with the loose heads of small
// servers: the one request or dial affected fails, and the connector goes on.

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/keys.h"
#include "output/json.h"
#include "support/background_process.h"
#include "support/e2e.h"
#include "support/fake_platform.h"
#include "support/fake_tunnel_server.h"
#include "support/raw_server.h"
#include "tunnel/connector.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;

// The head of a frame from the server (unmasked) declaring `length` bytes.
std::string FrameHead(uint8_t opcode, bool fin, uint64_t length) {
  std::string head(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (length < 126) {
    head += static_cast<char>(length);
  } else if (length <= 0xffff) {
    head += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) head += static_cast<char>(length >> shift);
  } else {
    head += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>(length >> shift);
  }
  return head;
}

// The payload of the next frame from the client, unmasked; nullopt when
// the connection closed or went quiet first.
std::optional<std::string> ReadClientFrame(RawConnection& conn) {
  std::string head = conn.ReadExactly(2);
  if (head.size() != 2) return std::nullopt;
  uint64_t length = static_cast<uint8_t>(head[1]) & 0x7f;
  if (length >= 126) {
    std::string ext = conn.ReadExactly(length == 126 ? 2 : 8);
    length = 0;
    for (char c : ext) length = length << 8 | static_cast<uint8_t>(c);
  }
  std::string mask = conn.ReadExactly(4);
  std::string payload = conn.ReadExactly(static_cast<size_t>(length));
  if (mask.size() != 4 || payload.size() != length) return std::nullopt;
  for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
  return payload;
}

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

// The address space a running process has mapped, in bytes; 0 when unknown.
uint64_t MappedBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

// A local answer's declared length reserves nothing ahead of its bytes:
// with the connector's address space capped far below the gibibyte an
// answer declares, what does arrive is read, and the request gets its
// own error while the next one is served.
TEST_F(TunnelHostileTest, ADeclaredBodyLengthIsNotAllocatedAhead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory cannot live under an address-space cap";
#endif
  LoginAt(server_.base_url());
  RawServer local([](RawConnection& conn) {
    RawRequest req = conn.ReadRequest();
    if (req.request_line.starts_with("GET /ok ")) {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      return;
    }
    // 1 GiB announced, a few bytes sent, then the connection ends.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\npartial");
  });
  auto process = Connect("127.0.0.1:" + std::to_string(local.port()));
  uint64_t mapped = MappedBytes(process->pid());
  ASSERT_GT(mapped, 0u);
  rlimit cap{mapped + (256 << 20), mapped + (256 << 20)};
  ASSERT_EQ(::prlimit(process->pid(), RLIMIT_AS, &cap, nullptr), 0);
  server_.Push(RequestMessage("big", "GET", "/big"));
  ASSERT_TRUE(server_.WaitForMessages(1, 10s));
  server_.Push(RequestMessage("ok", "GET", "/ok"));
  ASSERT_TRUE(server_.WaitForMessages(2, 10s));
  auto got = server_.Answers();
  EXPECT_EQ(ErrorOf(got["big"]), "Failed to read response body: unexpected EOF");
  EXPECT_EQ(BodyOf(got["ok"]), "ok");
  EXPECT_EQ(process->err(), "");
  Stop(*process);
}

// A frame whose declared length would take its message past what the
// connector accepts is refused from its header, before anything is
// allocated for it: the read fails, the socket is closed at once, the
// disconnect line is printed and the tunnel dials again.
TEST_F(TunnelHostileTest, AnOversizedFrameEndsItsConnectionAndTheTunnelRedials) {
  FakePlatform local;
  local.On("GET", "/ok", Reply::Text(200, "ok"));
  const uint64_t over = tunnel::kMaxRequestMessage + 1;
  struct Case {
    std::string name;
    std::string bytes;  // sent after a request has been answered
  };
  const std::vector<Case> cases = {
      {"a frame of 2^36 bytes", FrameHead(0x1, true, uint64_t{1} << 36)},
      {"a frame one byte over the limit", FrameHead(0x1, true, over)},
      {"a continuation that takes the message over the limit",
       FrameHead(0x1, false, 1) + "[" + FrameHead(0x0, true, over - 1)},
  };
  struct Seen {
    std::optional<std::string> answer;
    bool closed = false;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  RawServer platform([&](RawConnection& conn) {
    RawRequest req = conn.ReadRequest();
    if (req.request_line.starts_with("GET /projects/proj1/tunnels ")) {
      std::string list = R"([{"name":"web","redirect_address":"127.0.0.1:)" +
                         std::to_string(local.port()) + R"("}])";
      conn.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(list.size()) + "\r\nConnection: close\r\n\r\n" + list);
      return;
    }
    conn.Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        WebSocketAccept(req.Header("Sec-WebSocket-Key")) + "\r\n\r\n");
    size_t index;
    {
      std::lock_guard lock(mu);
      index = seen.size();
      seen.emplace_back();
    }
    if (index >= cases.size()) {
      conn.WaitForPeerClose();
      return;
    }
    std::string request = RequestMessage("r" + std::to_string(index), "GET", "/ok");
    conn.Write(FrameHead(0x1, true, request.size()) + request);
    Seen result;
    result.answer = ReadClientFrame(conn);
    conn.Write(cases[index].bytes);
    result.closed = conn.WaitForPeerClose();
    std::lock_guard lock(mu);
    seen[index] = result;
  });
  LoginAt(platform.url());
  BackgroundProcess process({"tunnel", "connect"}, Options());
  ASSERT_TRUE(process.WaitForOut("[web] Connected\n", 20s, static_cast<int>(cases.size()) + 1))
      << process.out() << process.err();
  std::lock_guard lock(mu);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(seen[i].answer.has_value());
    auto answer = output::ParseJSON(*seen[i].answer);
    ASSERT_TRUE(answer && answer->is_object()) << *seen[i].answer;
    EXPECT_EQ((*answer)["id"].as_string(), "r" + std::to_string(i));
    EXPECT_EQ(BodyOf(*answer), "ok");
    EXPECT_TRUE(seen[i].closed);
  }
  EXPECT_EQ(CountOf(process.out(), "[web] Disconnected — retrying in 200ms\n"),
            static_cast<int>(cases.size()));
  EXPECT_EQ(process.err(), "");
  Stop(process);
}

}  // namespace
}  // namespace zori::testing
