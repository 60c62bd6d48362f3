/*
 * Runs a scripted peer on a loopback port. The constructor binds the port and starts one thread,
 * which accepts a connection, does the TLS handshake when there is a context, runs the script on a
 * RawConnection and closes the socket before it accepts the next. Bytes that arrive past the end
 * of a request stay in that connection's pending_ buffer for the next ReadRequest, ReadExactly or
 * RelayTo. The request log and the connection count are shared with the test's thread under mu_.
 * The destructor joins the thread, so it waits for a running script to return.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zori::testing {
namespace {

// Limits each single blocking call, not a whole request or script; RelayTo uses the same figure
// for its poll.
constexpr int kSafetySeconds = 5;

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A call that times out returns -1, which the read and write loops treat like a lost peer. Only
// accepted sockets get this; the listener has to wait without limit for the next client.
void SetSafetyTimeouts(int fd) {
  timeval tv{kSafetySeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, a peer that has
    // already closed would raise SIGPIPE and end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct RawServer::TlsState {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
};

std::string RawRequest::Header(std::string_view name) const {
  size_t pos = head.find("\r\n");
  // ReadRequest leaves a line break at the end of head, so the bound on pos + 2 ends the walk
  // there instead of yielding an empty last line.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line(head.data() + start,
                          (end == std::string::npos ? head.size() : end) - start);
    size_t colon = line.find(':');
    // The colon must stand right after the name, so a longer header that merely begins with the
    // name does not match. This also proves the line is long enough for strncasecmp.
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return "";
}

bool RawRequest::HasHeader(std::string_view name) const {
  // The leading line break ties the name to the start of a line. The first header is found too,
  // since the request line ends with the same break.
  std::string needle = "\r\n" + std::string(name) + ":";
  return strcasestr(head.c_str(), needle.c_str()) != nullptr;
}

long RawConnection::Read(char* buf, size_t size) {
  if (ssl_ != nullptr) return SSL_read(static_cast<SSL*>(ssl_), buf, static_cast<int>(size));
  return ::recv(fd_, buf, size, 0);
}

RawRequest RawConnection::ReadRequest() {
  RawRequest req;
  char buf[16384];
  size_t end;
  // The whole buffer is searched again after each read because the blank line may arrive split
  // over two of them.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    long n = Read(buf, sizeof buf);
    if (n <= 0) return req;
    pending_.append(buf, static_cast<size_t>(n));
  }
  // Two of the four bytes found stay in head, so that its last header line ends like the others;
  // the erase below drops all four.
  req.head = pending_.substr(0, end + 2);
  pending_.erase(0, end + 4);
  req.request_line = req.head.substr(0, req.head.find("\r\n"));
  // A missing or non-numeric Content-Length becomes 0, which means no body.
  size_t length = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
  while (pending_.size() < length) {
    long n = Read(buf, sizeof buf);
    // A body cut short is returned as far as it came, and the request is still recorded.
    if (n <= 0) break;
    pending_.append(buf, static_cast<size_t>(n));
  }
  req.body = pending_.substr(0, length);
  pending_.erase(0, req.body.size());
  // Recorded before the script can answer, so a client that has seen the answer will find its
  // request in requests().
  server_->Record(req);
  return req;
}

bool RawConnection::Write(std::string_view data) {
  if (ssl_ == nullptr) return WriteFd(fd_, data);
  return SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size())) ==
         static_cast<int>(data.size());
}

std::string RawConnection::ReadExactly(size_t n) {
  char buf[16384];
  while (pending_.size() < n) {
    // Asks only for what is missing: with n = 10 and 4 bytes pending, at most 6 are read, and
    // later bytes wait in the connection.
    long got = Read(buf, std::min(sizeof buf, n - pending_.size()));
    if (got <= 0) break;
    pending_.append(buf, static_cast<size_t>(got));
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, out.size());
  return out;
}

bool RawConnection::WaitForPeerClose() {
  char buf[4096];
  long n;
  while ((n = Read(buf, sizeof buf)) > 0) {
  }
  // On plain TCP, 0 is an orderly close, while a time-out or error gives -1 and so false. Data
  // read meanwhile is thrown away.
  return n == 0;
}

// Copies on fd_ itself and not through ssl_, so it fits scripts on a plain TCP server.
void RawConnection::RelayTo(int port) {
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    return;
  }
  // A client may send tunnel data right behind its CONNECT request; those bytes are already in
  // pending_ and must go upstream before anything newer.
  if (!pending_.empty()) WriteFd(upstream, pending_);
  pending_.clear();
  pollfd fds[2] = {{fd_, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  // The time-out restarts with each round, so the relay ends after five seconds in which neither
  // side sent anything.
  while (::poll(fds, 2, kSafetySeconds * 1000) > 0) {
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Any event counts, not just POLLIN: on a hang-up or error, recv reports the end of that
      // side.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // Index 1 - i is the other side. The test of n comes first so that a negative count is never
      // turned into a size.
      done = n <= 0 || !WriteFd(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (done) break;
  }
  ::close(upstream);
}

RawServer::RawServer(Script script) : script_(std::move(script)) { Start(); }

RawServer::RawServer(Script script, const std::string& cert_file, const std::string& key_file)
    : script_(std::move(script)), tls_(std::make_unique<TlsState>()) {
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (SSL_CTX_use_certificate_chain_file(tls_->ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::abort();
  }
  // Must come last: the thread reads script_ and tls_ without a lock, so both have to be complete
  // before it starts.
  Start();
}

void RawServer::Start() {
  // Listening before the thread exists lets clients connect as soon as the constructor returns;
  // they queue until accept.
  listen_fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
  // Shutting the listener down wakes the blocked accept.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joining before the close keeps the descriptor number from being reused while the thread may
  // still pass it to accept4.
  thread_.join();
  ::close(listen_fd_);
}

void RawServer::Loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SetSafetyTimeouts(fd);
    {
      // Counted before the handshake, so connections() includes clients that refuse the
      // certificate.
      std::lock_guard lock(mu_);
      ++connections_;
    }
    std::unique_ptr<SSL, SslDeleter> ssl;
    if (tls_) {
      ssl.reset(SSL_new(tls_->ctx.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_accept(ssl.get()) != 1) {
        // OpenSSL's error queue belongs to the thread, and this thread goes on to serve the next
        // connection.
        ERR_clear_error();
        ::close(fd);
        continue;
      }
    }
    RawConnection conn(this, fd, ssl.get());
    script_(conn);
    // Sends the TLS close notice while the socket is still open. SSL_set_fd does not hand over
    // ownership of fd, so it is closed separately.
    if (ssl) SSL_shutdown(ssl.get());
    ::close(fd);
  }
}

void RawServer::Record(const RawRequest& r) {
  std::lock_guard lock(mu_);
  requests_.push_back(r);
}

std::string RawServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t RawServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

int ClosedPort() {
  int port = 0;
  // The kernel picks a free port, and closing the listener at once leaves it unused.
  int fd = ListenLoopback(&port);
  ::close(fd);
  return port;
}

EnvOverride::EnvOverride(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    // Kept apart from old_ so that a variable set to the empty string is restored as empty, not
    // unset.
    had_ = true;
    old_ = old;
  }
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

EnvOverride::~EnvOverride() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace zori::testing
