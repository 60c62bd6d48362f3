#pragma once

// A loopback server for transport tests: each connection is handed to a
// script that reads the request and writes whatever bytes it likes, well
// formed or not, optionally over TLS. Connections are served one at a time
// on a single thread; every socket read and write gives up after a few
// seconds, so a broken test cannot hang.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zori::testing {

class RawServer;

struct RawRequest {
  std::string head;          // request line and headers, up to the blank line
  std::string request_line;  // "GET /x HTTP/1.1"
  std::string body;          // Content-Length bytes after the head

  // First value of a header, case-insensitive; empty when missing.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class RawConnection {
 public:
  RawConnection(RawServer* server, int fd, void* ssl) : server_(server), fd_(fd), ssl_(ssl) {}

  // Reads one request: the head and a Content-Length body. An empty head
  // means the peer closed or went quiet.
  RawRequest ReadRequest();
  bool Write(std::string_view data);
  // Exactly `n` bytes after what ReadRequest took; fewer when the peer
  // closed or went quiet first.
  std::string ReadExactly(size_t n);
  // Blocks until the peer closes (or the safety time-out passes): for
  // scripts that must leave the client waiting. True when the peer closed.
  bool WaitForPeerClose();
  // Connects to 127.0.0.1:port and copies bytes both ways until either
  // side closes: a CONNECT proxy's tunnel.
  void RelayTo(int port);
  int fd() const { return fd_; }

 private:
  long Read(char* buf, size_t size);
  RawServer* server_;
  int fd_;
  void* ssl_;
  std::string pending_;
};

class RawServer {
 public:
  using Script = std::function<void(RawConnection&)>;

  // Plain TCP.
  explicit RawServer(Script script);
  // TLS with the given PEM certificate chain and key.
  RawServer(Script script, const std::string& cert_file, const std::string& key_file);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  // Requests read by scripts through ReadRequest, in arrival order.
  std::vector<RawRequest> requests() const;
  size_t connections() const;

 private:
  friend class RawConnection;
  void Start();
  void Loop();
  void Record(const RawRequest& r);

  Script script_;
  struct TlsState;
  std::unique_ptr<TlsState> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  size_t connections_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort();

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace zori::testing
