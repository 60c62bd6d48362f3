/*
 * Plays the client side of a tunnel by hand, and sends raw HTTP over a plain socket. RawConnector
 * has no thread: each operation runs the event loop on the caller's thread until it completes or
 * times out, so incoming frames are handled only during a call. RawHttpClient keeps bytes read
 * past one answer for the next Exchange.
 */
#include "support/raw_connector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "client/credentials.h"
#include "client/http.h"
#include "tunnel/connector.h"

namespace zori::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct RawConnector::State {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;

  // Runs the event loop until `done` is set or `timeout` passes; on a
  // time-out the connection is dropped and the operation runs out.
  bool RunUntil(const bool& done, std::chrono::milliseconds timeout) {
    // An io_context that ran out of work counts as stopped, and run_one_for would return at once
    // without this.
    ioc.restart();
    auto deadline = Clock::now() + timeout;
    while (!done && Clock::now() < deadline) {
      ioc.run_one_for(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    if (done) return true;
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    // The handler writes to locals of the caller, so it gets up to 100 x 50 ms = 5 s to run, with
    // the error from the closed socket, before they go out of scope.
    for (int i = 0; i < 100 && !done; ++i) ioc.run_one_for(std::chrono::milliseconds(50));
    return false;
  }

  // Reads one message into `buffer`; false when `timeout` passed first,
  // else `ec` says how the read ended.
  bool ReadOne(std::chrono::milliseconds timeout, beast::error_code& ec) {
    bool done = false;
    buffer.clear();
    ws.async_read(buffer, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    return RunUntil(done, timeout);
  }
};

RawConnector::RawConnector(const std::string& base_url, const std::string& username,
                           const client::PrivateKey& key, const std::string& project,
                           const std::string& tunnel)
    : state_(std::make_unique<State>()) {
  client::Credentials creds;
  creds.BaseURL = base_url;
  creds.Username = username;
  auto url = tunnel::refreshWSAuth(creds, key, tunnel::WebSocketPath(project, tunnel),
                                   tunnel::WebSocketBaseURL(base_url));
  if (!url) return;
  beast::error_code ec;
  // make_address takes only numeric addresses; a host name sets ec and ends the dial before
  // connecting.
  tcp::endpoint endpoint(asio::ip::make_address(url->host, ec),
                         static_cast<unsigned short>(std::stoi(url->PortOrDefault())));
  if (ec) return;
  beast::get_lowest_layer(state_->ws).socket().connect(endpoint, ec);
  if (ec) return;
  websocket::response_type response;
  bool done = false;
  state_->ws.async_handshake(response, url->HostPort(), url->RequestUri(),
                             [&](beast::error_code e) {
                               ec = e;
                               done = true;
                             });
  if (!state_->RunUntil(done, std::chrono::seconds(10))) return;
  // Filled in whether or not the upgrade succeeded, so a test can check the status and body of a
  // refusal.
  dial_status_ = static_cast<int>(response.result_int());
  dial_body_ = response.body();
  ok_ = !ec;
  // Relayed answers in these tests may be large.
  state_->ws.read_message_max(0);
}

RawConnector::~RawConnector() {
  // Closes TCP without a close frame, so the server sees a dropped connection.
  beast::error_code ec;
  beast::get_lowest_layer(state_->ws).socket().close(ec);
}

// A time-out, a closed connection and a message that is not JSON all give nullopt. A time-out also
// closes the socket, so the connector can't be used for further messages.
std::optional<output::Value> RawConnector::NextRequest(std::chrono::milliseconds timeout) {
  beast::error_code ec;
  if (!state_->ReadOne(timeout, ec) || ec) return std::nullopt;
  auto parsed = output::ParseJSON(beast::buffers_to_string(state_->buffer.data()));
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool RawConnector::Send(const std::string& message) {
  bool done = false;
  beast::error_code ec;
  state_->ws.text(true);
  // The write refers to `message` without copying it, so the call has to wait for completion.
  state_->ws.async_write(asio::buffer(message), [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  return state_->RunUntil(done, std::chrono::seconds(10)) && !ec;
}

// Reads and discards messages until the connection ends; one deadline covers them all, so traffic
// does not extend the wait. The result is the close reason, an empty string for a drop, or nullopt
// on a time-out.
std::optional<std::string> RawConnector::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    beast::error_code ec;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!state_->ReadOne(left, ec)) return std::nullopt;
    if (ec == websocket::error::closed) {
      const auto& reason = state_->ws.reason().reason;
      return std::string(reason.data(), reason.size());
    }
    if (ec) return std::string();  // dropped without a close frame
  }
  return std::nullopt;
}

std::string RawHttpAnswer::Header(const std::string& name) const {
  // Starting at the first line break skips the status line.
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t end = head.find("\r\n", at + 2);
    std::string line =
        head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    size_t colon = line.find(':');
    // Comparing the colon's position first makes the whole name match: in "Content-Length: 5" it
    // is 14, so a search for "Content" does not stop here.
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    at = end;
  }
  return "";
}

RawHttpClient::RawHttpClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, which makes Exchange return an empty answer.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

RawHttpAnswer RawHttpClient::Exchange(const std::string& request,
                                      std::chrono::milliseconds timeout) {
  if (fd_ < 0) return {};
  // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
  // error instead of SIGPIPE. The deadline is set afterwards and covers only the reading.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += static_cast<size_t>(n);
  }
  auto deadline = Clock::now() + timeout;
  // Reads more into pending_; false on time-out or when the peer closed.
  auto fill = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  RawHttpAnswer answer;
  answer.head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space after it.
  if (answer.head.size() > 12) answer.status = std::atoi(answer.head.c_str() + 9);
  // Without the header strtoull gets "" and returns 0, so the body is empty and any bytes after
  // the head stay in pending_.
  size_t length = std::strtoull(answer.Header("Content-Length").c_str(), nullptr, 10);
  while (pending_.size() < length) {
    if (!fill()) return {};
  }
  answer.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return answer;
}

}  // namespace zori::testing
