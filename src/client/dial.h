#pragma once

// Connection set-up shared by the API client and the tunnel: name lookup,
// TCP connect, the proxy from the environment (CONNECT when needed) and TLS,
// all under one deadline on the caller's io_context. Only sources that
// already speak Asio include this header.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/expected.h"
#include "client/http.h"

namespace zori::client {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A failed network step. `cause` is the text after `Op "URL": `;
// `timeout` tells the caller to add its own words about the deadline.
struct TransportError {
  std::string cause;
  bool timeout = false;
};
template <class T>
using TransportResult = zori::expected<T, TransportError>;

inline zori::unexpected<TransportError> TransportFail(std::string cause) {
  return zori::unexpected(TransportError{std::move(cause), false});
}
inline zori::unexpected<TransportError> TransportTimeout() {
  return zori::unexpected(TransportError{"context deadline exceeded", true});
}

// A TCP connection that may carry TLS. It reads and writes through the TLS
// layer once StartTls has run, so Beast's HTTP and WebSocket code can sit on
// top of either. Callback-style handlers only.
class Stream {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket&>;
  using executor_type = Socket::executor_type;

  explicit Stream(boost::asio::io_context& ioc) : ioc_(ioc), socket_(ioc) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::io_context& ioc() { return ioc_; }
  Socket& socket() { return socket_; }
  // Null while the connection is plain.
  TlsStream* tls() { return tls_.get(); }

  // Ends every pending operation with operation_aborted; used when the
  // deadline passes.
  void Close();

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      socket_.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

  // "read tcp 127.0.0.1:5000->127.0.0.1:8080: read: connection reset by peer"
  std::string SocketErrorText(std::string_view op, const boost::system::error_code& ec);

 private:
  friend TransportResult<void> StartTls(Stream& stream, const std::string& host, Deadline deadline);
  friend void AsyncStartTls(Stream& stream, const std::string& host,
                            std::function<void(TransportResult<void>)> done);
  boost::asio::io_context& ioc_;
  Socket socket_;
  std::unique_ptr<TlsStream> tls_;
};

// Runs one asynchronous operation on `ioc` until it completes or the
// deadline passes, whichever is first. `start` launches the operation and
// must arrange for `done` to be called with its result. At the deadline
// `stream` is closed so the operation ends; nullopt then stands for the
// timeout.
using DoneFn = std::function<void(const boost::system::error_code&)>;
std::optional<boost::system::error_code> RunWithDeadline(boost::asio::io_context& ioc,
                                                         Deadline deadline, Stream& stream,
                                                         const std::function<void(DoneFn)>& start);

// Plain-http targets behind a proxy are either sent to the proxy as
// absolute-URL requests (the API client) or tunnelled with CONNECT like
// TLS targets (WebSockets, whose upgrade a forwarding proxy may mangle).
enum class PlainProxyMode { kForward, kConnect };

struct Dialed {
  std::unique_ptr<Stream> stream;
  // Set when requests must go to a forwarding proxy: the request target is
  // then the absolute URL, with this Proxy-Authorization value if not empty.
  bool via_forward_proxy = false;
  std::string proxy_authorization;
};

// Connects to `target` (http, https, ws or wss), through the proxy that
// the environment names for it, with TLS for https and wss. Errors read
// like "dial tcp 127.0.0.1:9555: connect: connection refused".
TransportResult<Dialed> Dial(boost::asio::io_context& ioc, const Url& target, Deadline deadline,
                             PlainProxyMode mode);

// Verified TLS client handshake for `host` over the connected stream.
TransportResult<void> StartTls(Stream& stream, const std::string& host, Deadline deadline);

// The same handshake for callers whose event loop is already running (the
// tunnel connector): `done` runs on the stream's executor. There is no
// deadline here; the caller closes the stream when its own runs out.
void AsyncStartTls(Stream& stream, const std::string& host,
                   std::function<void(TransportResult<void>)> done);

// "127.0.0.1:9555" or "[::1]:9555", as dial errors name an address.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);
// "Basic ..." from a proxy URL's user info; empty without one.
std::string ProxyAuthorization(const Url& proxy);

}  // namespace zori::client
