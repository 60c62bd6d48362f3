#pragma once

// The platform's tunnel side for end-to-end tests: one loopback port that
// answers plain HTTP requests from a handler (the tunnel list) and accepts
// WebSocket upgrades (the tunnel dials), so a base URL pointing here serves
// both. Tests push tunnelRequest messages, collect the answers, ping, close
// or drop connections. Everything runs on one thread of its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/json.h"
#include "support/fake_platform.h"

namespace zori::testing {

class FakeTunnelServer {
 public:
  using Handler = FakePlatform::Handler;
  using Ms = std::chrono::milliseconds;

  FakeTunnelServer();
  ~FakeTunnelServer();
  FakeTunnelServer(const FakeTunnelServer&) = delete;
  FakeTunnelServer& operator=(const FakeTunnelServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers plain HTTP requests (default: 404 with a JSON error).
  void OnHttp(Handler handler);
  // Serves `json` for GET /projects/<project>/tunnels.
  void ServeTunnelList(const std::string& project, const std::string& json);
  std::vector<RecordedRequest> http_requests() const;

  // Upgrade requests answered with `status` instead of being accepted
  // (0 accepts again).
  void RejectHandshakes(int status);
  // Every upgrade request, accepted or not, in arrival order.
  std::vector<RecordedRequest> dials() const;
  bool WaitForDials(size_t n, Ms timeout);

  // Accepted WebSocket connections so far (closed ones included).
  size_t connections() const;
  bool WaitForConnections(size_t n, Ms timeout);
  // The latest accepted connection dialled on `path` (the request path,
  // without the query), waiting for it up to `timeout`; -1 when none.
  int ConnectionTo(const std::string& path, Ms timeout);
  // Sends a text message on connection `index` (-1: the latest).
  void Push(const std::string& text, int index = -1);
  // Text messages received from the client, on all connections.
  std::vector<std::string> messages() const;
  // Those messages as the connector's answers, by id (a later answer with
  // the same id wins); a message that is not JSON fails the test.
  std::map<std::string, output::Value> Answers() const;
  bool WaitForMessages(size_t n, Ms timeout);

  // Drops every open connection at the TCP level, without a close frame.
  void DropConnections();
  // Starts the closing handshake on connection `index`; true once the
  // client's close frame has come back within `timeout`.
  bool CloseAndWaitForReply(int index, Ms timeout);
  // Sends a ping on connection `index`; true once the pong came back.
  bool PingAndWaitForPong(int index, Ms timeout);

  struct Impl;

 private:
  bool WaitUntil(const std::function<bool()>& ready, Ms timeout) const;

  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread thread_;
};

// Throwaway TLS material for wss tests, made in `dir` with the openssl
// tool: ca.pem (a CA to trust), good.pem + leaf.key (a leaf for localhost,
// platform.test and 127.0.0.1 signed by it) and self.pem + self.key (a
// self-signed certificate nobody trusts). False when the tool failed.
bool MakeTestCertificates(const std::string& dir);

// The body of a connector's answer, decoded from its Base64.
std::string BodyOf(const output::Value& answer);

// The Sec-WebSocket-Accept value that answers `key`.
std::string WebSocketAccept(const std::string& key);

}  // namespace zori::testing
