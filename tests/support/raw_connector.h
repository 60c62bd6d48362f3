#pragma once

// Hostile peers for the local platform's tunnel relay: a tunnel connector
// that dials as a given user and answers relayed requests with whatever
// text a test writes, and an HTTP/1.1 client that writes requests byte for
// byte and reads answers on one kept-alive connection. Every operation
// gives up after a bounded time, so a broken server cannot hang a test.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/keys.h"
#include "output/json.h"

namespace zori::testing {

class RawConnector {
 public:
  // Dials /projects/<project>/tunnels/<tunnel>/ws at `base_url` with a
  // query signed by `key` for `username`.
  RawConnector(const std::string& base_url, const std::string& username,
               const client::PrivateKey& key, const std::string& project,
               const std::string& tunnel);
  ~RawConnector();
  RawConnector(const RawConnector&) = delete;
  RawConnector& operator=(const RawConnector&) = delete;

  // True once the WebSocket is up; otherwise the HTTP status the dial got
  // (0 when there was none) and its body.
  bool ok() const { return ok_; }
  int dial_status() const { return dial_status_; }
  const std::string& dial_body() const { return dial_body_; }

  // The next relayed request, as the connector's JSON message; nullopt on
  // time-out or when the server closed the connection.
  std::optional<output::Value> NextRequest(std::chrono::milliseconds timeout);
  // Sends one text message; false when that failed.
  bool Send(const std::string& message);
  // Reads until the server closes; the close frame's reason, or nullopt
  // when the connection did not close within `timeout`.
  std::optional<std::string> WaitClosed(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ok_ = false;
  int dial_status_ = 0;
  std::string dial_body_;
};

// An answer as read off the wire.
struct RawHttpAnswer {
  int status = 0;
  std::string head;  // status line and headers, up to the blank line
  std::string body;
  // First value of a header, compared without case; empty when missing.
  std::string Header(const std::string& name) const;
};

// One kept-alive connection to 127.0.0.1:port.
class RawHttpClient {
 public:
  explicit RawHttpClient(int port);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Writes `request` as it is and reads one answer (its body by
  // Content-Length); status 0 when none came within `timeout`.
  RawHttpAnswer Exchange(const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace zori::testing
