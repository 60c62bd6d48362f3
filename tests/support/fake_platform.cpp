/*
 * A small HTTP/1.1 server on loopback that records requests and answers them with replies the test
 * has set. AcceptLoop runs on one thread and gives each connection a worker in Serve, which parses
 * requests, passes them to Dispatch and writes the reply back. Routes, recorded requests, client
 * descriptors and the worker list are shared between threads and guarded by mu_. Shutdown depends
 * on order: the acceptor ends first, then the connections are shut down and their workers joined.
 */
#include "support/fake_platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

namespace zori::testing {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// send may take only part of the data, so it is repeated from the offset reached. MSG_NOSIGNAL
// turns a closed peer into an error return; without it SIGPIPE could end the test process.
bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give "", which HasHeader can tell apart.
std::string RecordedRequest::Header(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

FakePlatform::FakePlatform() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so tests can run side by side; getsockname below
  // reads back which one it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    ADD_FAILURE() << "fake platform cannot listen: " << std::strerror(errno);
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the socket is listening and port_ is set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Shutting down the listening socket wakes the blocked accept4. Once the acceptor is joined, no
// worker or descriptor can be added, so the lists taken below are final.
FakePlatform::~FakePlatform() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without mu_: Serve takes that lock on
    // its way out, and joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void FakePlatform::On(const std::string& method, const std::string& path, Reply reply) {
  On(method, path, [reply](const RecordedRequest&) { return reply; });
}

// Setting the same method and path again replaces the earlier handler. The query string is not
// part of the key.
void FakePlatform::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void FakePlatform::Default(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> FakePlatform::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest FakePlatform::Single() const {
  std::lock_guard lock(mu_);
  EXPECT_EQ(requests_.size(), 1u) << "expected exactly one request";
  // The expectation above does not stop the test, so an empty list must give a blank request and
  // not reach front().
  return requests_.empty() ? RecordedRequest{} : requests_.front();
}

size_t FakePlatform::count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakePlatform::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakePlatform::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Held until both lists are updated. A worker that ends at once has to wait for the lock, so
    // it finds its descriptor in client_fds_ when it comes to clear it.
    std::lock_guard lock(mu_);
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

// The request is recorded before the handler runs, so it is counted even while the reply is
// pending. The handler is copied under the lock but called outside it, which lets it use On or
// requests() without deadlock. Handlers for different connections can run at the same time.
Reply FakePlatform::Dispatch(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end())
      handler = it->second;
    else
      handler = fallback_;
  }
  if (handler) return handler(req);
  return Reply::Json(404, "{\"error\":\"not found\"}");
}

// The buffer outlives a single request: bytes read beyond one request are kept as the start of the
// next, so a connection can carry several.
void FakePlatform::Serve(int fd) {
  std::string buffer;
  char chunk[65536];
  auto fill = [&]() -> bool {
    pollfd p{fd, POLLIN, 0};
    // Bounded: a client that stalls for 30 s is dropped.
    if (::poll(&p, 1, 30000) <= 0) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    {
      RecordedRequest req;
      std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      // The target is what lies between the first and the last space. For "GET /a?b=1 HTTP/1.1"
      // these are at 3 and 10, which gives the six characters "/a?b=1", then path "/a" and
      // raw_query "b=1".
      size_t sp1 = line.find(' ');
      size_t sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
      // A head with no line break has only the request line, so pos starts at its end and the
      // header loop is skipped.
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      size_t content_length = 0;
      bool chunked = false;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        // The last header has no line break of its own, because the head was cut just before the
        // blank line.
        if (end == std::string::npos) end = head.size();
        std::string h = head.substr(pos, end - pos);
        pos = end + 2;
        size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string name = h.substr(0, colon);
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoul(value);
        if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) chunked = true;
        req.headers.emplace_back(name, value);
      }
      // Chunked framing takes precedence, and a Content-Length sent along with it is ignored.
      if (chunked) {
        for (;;) {
          size_t crlf;
          while ((crlf = buffer.find("\r\n")) == std::string::npos) {
            if (!fill()) goto done;
          }
          // The size is hexadecimal, and parsing stops at the first other character, such as the
          // semicolon before an extension.
          size_t size = std::stoul(buffer.substr(0, crlf), nullptr, 16);
          // Waits for the size line, the data and both line breaks. "5\r\nhello\r\n" has crlf at
          // 1, so 1 + 2 + 5 + 2 = 10 bytes are needed.
          while (buffer.size() < crlf + 2 + size + 2) {
            if (!fill()) goto done;
          }
          req.body += buffer.substr(crlf + 2, size);
          buffer.erase(0, crlf + 2 + size + 2);
          // The zero-size chunk ends the body, and is erased first so that its bytes are not taken
          // for the next request.
          if (size == 0) break;
        }
      } else {
        while (buffer.size() < content_length) {
          if (!fill()) goto done;
        }
        req.body = buffer.substr(0, content_length);
        buffer.erase(0, content_length);
      }
      Reply reply = Dispatch(req);
      std::string out =
          "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
      // A Content-Length set by the handler is sent as it is, even if it differs from the size of
      // the body.
      bool has_length = false;
      for (auto& [k, v] : reply.headers) {
        out += k + ": " + v + "\r\n";
        if (strcasecmp(k.c_str(), "Content-Length") == 0) has_length = true;
      }
      // Replies with 204 or 304 carry no body, so the client would read any bytes sent after the
      // head as the next reply.
      if (!has_length && reply.status != 204 && reply.status != 304) {
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      }
      out += "\r\n";
      if (reply.status != 204 && reply.status != 304) out += reply.body;
      if (!SendAll(fd, out)) goto done;
    }
  }
done:
  ::shutdown(fd, SHUT_RDWR);
  // Held through the close below. Once closed, the number can be reused by the kernel, so the
  // entry becomes -1 first and the destructor cannot shut down an unrelated descriptor.
  std::lock_guard lock(mu_);
  for (auto& c : client_fds_) {
    if (c == fd) c = -1;
  }
  ::close(fd);
}

}  // namespace zori::testing
