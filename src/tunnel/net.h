#pragma once

// Connection set-up on the connector's running event loop: the same steps
// and policy as client::Dial (the environment's proxy, CONNECT where
// needed, verified TLS for https and wss) without blocking the loop, so
// thousands of dials and exchanges can be under way at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "client/dial.h"

namespace zori::tunnel {

class AsyncDial : public std::enable_shared_from_this<AsyncDial> {
 public:
  using Done = std::function<void(client::TransportResult<client::Dialed>)>;

  // Starts connecting; `done` runs exactly once, on the loop.
  static std::shared_ptr<AsyncDial> Start(boost::asio::io_context& ioc, const client::Url& target,
                                          client::PlainProxyMode mode, Done done);
  // Abandons the dial; `done` then reports a time-out.
  void Cancel();

  AsyncDial(boost::asio::io_context& ioc, client::Url target, client::PlainProxyMode mode,
            Done done);

 private:
  void Begin();
  void Resolved(const boost::system::error_code& ec,
                const boost::asio::ip::tcp::resolver::results_type& results);
  void ConnectNext();
  void Connected();
  void ProxyConnect();
  void Secure();
  void Finish(client::TransportResult<void> result);

  boost::asio::io_context& ioc_;
  client::Url target_;
  client::PlainProxyMode mode_;
  Done done_;
  boost::asio::ip::tcp::resolver resolver_;
  std::optional<client::Url> proxy_;
  std::string host_;  // what is connected to: the proxy or the target
  std::string port_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  size_t next_endpoint_ = 0;
  std::string last_error_;
  client::Dialed dialed_;
  std::string connect_request_;
  boost::beast::flat_buffer connect_buffer_;
  std::optional<boost::beast::http::response_parser<boost::beast::http::empty_body>>
      connect_parser_;
  bool cancelled_ = false;
  bool finished_ = false;
};

// Beast's WebSocket stream wants a copyable handle on its next layer; this
// one points at a client::Stream owned elsewhere.
class StreamRef {
 public:
  using executor_type = client::Stream::executor_type;

  explicit StreamRef(client::Stream& stream) : stream_(&stream) {}
  executor_type get_executor() { return stream_->get_executor(); }
  client::Stream& get() { return *stream_; }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    stream_->async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    stream_->async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  client::Stream* stream_;
};

// The connector drops connections without a closing handshake at the TCP
// (or TLS) level: closing the socket is the whole teardown.
void beast_close_socket(StreamRef& s);
void teardown(boost::beast::role_type, StreamRef& s, boost::system::error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, StreamRef& s, TeardownHandler&& handler) {
  s.get().Close();
  boost::asio::post(s.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    h(boost::system::error_code());
  });
}

// "connect: connection refused": the system's reason in the client's words.
std::string NetErrorText(const boost::system::error_code& ec);

}  // namespace zori::tunnel
