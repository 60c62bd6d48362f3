#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zori::testing {

// One request as the platform saw it on the wire.
struct RecordedRequest {
  std::string method;
  std::string target;     // request target as sent: path plus "?query"
  std::string path;       // target up to '?', still escaped
  std::string raw_query;  // after '?', as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (case-insensitive), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type etc.

  static Reply Json(int status, std::string body) {
    return {status, std::move(body), {{"Content-Type", "application/json"}}};
  }
  static Reply Text(int status, std::string body) {
    return {status, std::move(body), {{"Content-Type", "text/plain"}}};
  }
};

// A scripted HTTP/1.1 server on 127.0.0.1 that records every request.
// Routes match on method and exact path (escaped, without the query);
// unmatched requests get 404 with a JSON error.
class FakePlatform {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void On(const std::string& method, const std::string& path, Reply reply);
  void On(const std::string& method, const std::string& path, Handler handler);
  // Fallback for anything unrouted.
  void Default(Handler handler);

  std::vector<RecordedRequest> requests() const;
  // The only request, failing the current test when there is not exactly one.
  RecordedRequest Single() const;
  size_t count() const;
  void Clear();

 private:
  void AcceptLoop();
  void Serve(int fd);
  Reply Dispatch(const RecordedRequest& req);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> client_fds_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace zori::testing
