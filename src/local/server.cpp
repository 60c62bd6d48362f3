#include "local/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "local/tunnel_hub.h"

namespace zori::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A connection may sit idle, or take this long to send one request.
constexpr auto kReadTimeout = std::chrono::seconds(300);
constexpr auto kWriteTimeout = std::chrono::seconds(300);
// After a stop signal, exchanges in flight get this long to finish.
constexpr auto kStopGrace = std::chrono::seconds(5);
// A relayed request waits this long for the connector's answer (which
// itself gives the local service 30 s).
constexpr auto kRelayTimeout = std::chrono::seconds(60);
// A tunnel's WebSocket is pinged after half of this without traffic, and
// dropped after all of it: a connector that vanished frees the tunnel.
constexpr auto kTunnelIdle = std::chrono::seconds(60);

// A connection that a stop must reach: an HTTP session or a tunnel's
// WebSocket.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Stop() = 0;
};

struct SessionSet {
  std::list<std::weak_ptr<Connection>> live;
  bool stopping = false;

  void Add(const std::shared_ptr<Connection>& connection) {
    live.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
    live.push_back(connection);
  }
};

std::string PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  return ec ? "" : peer.address().to_string();
}

void LogRequest(const ServerOptions& options, const std::string& method, const std::string& path,
                int status, std::chrono::steady_clock::time_point started) {
  if (!options.log_requests) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started)
                .count();
  // The path without its query: a tunnel dial carries its signature there.
  std::fprintf(stderr, "%s %s %d %lldms\n", method.c_str(), path.c_str(), status,
               static_cast<long long>(ms));
}

// A tunnel's WebSocket once its dial is accepted: the connector's answers
// go to the hub, the hub's requests go out in order, one write at a time.
class TunnelSocket : public Connection,
                     public TunnelLink,
                     public std::enable_shared_from_this<TunnelSocket> {
 public:
  TunnelSocket(beast::tcp_stream stream, TunnelHub& hub, TunnelDial dial, std::string client_ip)
      : ws_(std::move(stream)), hub_(hub), dial_(std::move(dial)), client_ip_(std::move(client_ip)) {
    // Only answers arrive here, each buffered whole: a larger one ends the
    // connection before it is read.
    ws_.read_message_max(hub_.message_limit());
  }

  void Accept(http::request<http::string_body> request) {
    upgrade_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(30);
    timeout.idle_timeout = kTunnelIdle;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "zori-local"); }));
    ws_.async_accept(upgrade_, beast::bind_front_handler(&TunnelSocket::OnAccept, shared_from_this()));
  }

  void Send(std::string message) override {
    if (closed_) return;
    outbox_.push_back(std::move(message));
    if (!writing_) WriteNext();
  }

  // With a reason, the connector gets a close frame that says it (once the
  // message being written is out); without one, the connection just ends.
  void Close(std::string_view reason) override {
    if (closed_) return;
    closed_ = true;
    if (reason.empty() || !accepted_) return Drop();
    // A close frame's reason holds at most 123 bytes.
    close_reason_ = std::string(reason.substr(0, 123));
    if (!writing_) SendClose();
  }

  void Stop() override {
    closed_ = true;
    Drop();
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec || closed_) return;
    accepted_ = true;
    // Another user's connector may have come up since the dial was let in.
    if (!hub_.Attach(dial_.tunnel, shared_from_this(), client_ip_, dial_.user_id,
                     dial_.take_over)) {
      return Close("the tunnel is served by another user's connector");
    }
    attached_ = true;
    Read();
  }

  void SendClose() {
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away, close_reason_),
                    [self = shared_from_this()](beast::error_code) { self->Drop(); });
  }

  void Drop() {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void Read() {
    ws_.async_read(inbox_, beast::bind_front_handler(&TunnelSocket::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == websocket::error::message_too_big) {
      return Gone("its answer was larger than " + std::to_string(hub_.answer_limit() >> 20) +
                  " MiB");
    }
    if (ec) return Gone();
    // The flat buffer is one piece: the answer is read where it lies.
    auto data = inbox_.cdata();
    std::string_view message(static_cast<const char*>(data.data()), data.size());
    try {
      hub_.Received(this, message);
    } catch (const std::exception& e) {
      // Whatever an answer does, it does not end the server.
      std::fprintf(stderr, "zori-local: dropping a tunnel answer: %s\n", e.what());
    }
    inbox_.consume(inbox_.size());
    if (closed_) return;
    Read();
  }

  void WriteNext() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()),
                    beast::bind_front_handler(&TunnelSocket::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) return Gone();
    outbox_.pop_front();
    if (!close_reason_.empty()) return SendClose();
    if (!outbox_.empty() && !closed_) WriteNext();
  }

  // The connection failed or closed: requests waiting on it are answered.
  void Gone(std::string why = {}) {
    closed_ = true;
    Drop();
    outbox_.clear();
    if (attached_) {
      attached_ = false;
      hub_.Detach(this, why);
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  TunnelHub& hub_;
  TunnelDial dial_;
  std::string client_ip_;
  http::request<http::string_body> upgrade_;
  beast::flat_buffer inbox_;
  std::deque<std::string> outbox_;
  std::string close_reason_;
  bool writing_ = false;
  bool accepted_ = false;
  bool attached_ = false;
  bool closed_ = false;
};

class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Router& router, TunnelHub& hub, const ServerOptions& options,
          SessionSet& sessions)
      : stream_(std::move(socket)),
        router_(router),
        hub_(hub),
        options_(options),
        sessions_(sessions),
        relay_timer_(stream_.get_executor()) {}

  void Start() { ReadRequest(); }

  // Ends the connection: at once when it waits for a request, after the
  // answer when one is being written or awaited from a tunnel.
  void Stop() override {
    close_after_write_ = true;
    if (!writing_ && !relaying_) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.socket().close(ec);
    }
  }

 private:
  void ReadRequest() {
    if (sessions_.stopping) return;
    parser_.emplace();
    parser_->header_limit(options_.header_limit);
    parser_->body_limit(options_.body_limit);
    stream_.expires_after(kReadTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) {
      return Answer(Reply::Error(413, "request body too large"), false);
    }
    if (ec == http::error::header_limit) {
      return Answer(Reply::Error(431, "request headers too large"), false);
    }
    if (ec == http::error::end_of_stream || ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> request = parser_->release();
    try {
      Handle(std::move(request));
    } catch (const std::exception& e) {
      // No request ends the server; this one gets an answer and its
      // connection is closed after it.
      std::fprintf(stderr, "zori-local: request failed: %s\n", e.what());
      if (!writing_ && !relaying_) Answer(Reply::Error(500, "internal error"), false);
    }
  }

  void Handle(http::request<http::string_body> request) {
    Call call;
    call.method = std::string(request.method_string());
    call.target = std::string(request.target());
    for (const auto& field : request) {
      call.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    call.body = std::move(request.body());
    // A tunnel's own origin serves that tunnel and nothing else.
    if (auto tunnel = RouteTunnelHost(call.Header("Host")); tunnel && call.target.starts_with('/')) {
      call.target = "/t/" + tunnel->project_id + "/" + tunnel->name + call.target;
    }
    auto started = std::chrono::steady_clock::now();
    Reply reply = ParseTarget(call) ? router_.Dispatch(call)
                                    : Reply::Error(400, "malformed request target");
    if (reply.relay) return Relay(std::move(call), std::move(*reply.relay), request.keep_alive());
    if (reply.attach_tunnel && !websocket::is_upgrade(request)) {
      reply = Reply::Error(426, "this is a tunnel's WebSocket endpoint; dial it as one");
    }
    LogRequest(options_, call.method, call.raw_path, reply.status, started);
    if (reply.attach_tunnel) return Upgrade(std::move(request), std::move(*reply.attach_tunnel));
    Answer(std::move(reply), request.keep_alive());
  }

  // The connection becomes the tunnel's WebSocket; this session ends.
  void Upgrade(http::request<http::string_body> request, TunnelDial dial) {
    std::string peer = PeerAddress(stream_.socket());
    auto socket = std::make_shared<TunnelSocket>(std::move(stream_), hub_, std::move(dial),
                                                 std::move(peer));
    sessions_.Add(socket);
    socket->Accept(std::move(request));
  }

  // Hands the request to the tunnel's connector and answers when it does,
  // or with 504 when it takes too long.
  void Relay(Call call, RelayTarget target, bool keep_alive) {
    relay_started_ = std::chrono::steady_clock::now();
    relay_method_ = call.method;
    relay_path_ = call.raw_path;
    relay_keep_alive_ = keep_alive;
    std::string host = call.Header("Host");
    RelayRequest request{call.method,  std::move(target.path), std::move(call.raw_query),
                         std::move(call.headers), std::move(call.body), PeerAddress(stream_.socket()),
                         std::move(host)};
    relaying_ = true;
    auto id = hub_.Relay(target.tunnel, request,
                         [self = shared_from_this()](Reply reply) { self->Relayed(std::move(reply)); });
    if (!id) return Relayed(Reply::Error(id.error().status, id.error().message));
    relay_id_ = *id;
    relay_timer_.expires_after(kRelayTimeout);
    relay_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->relaying_) return;
      self->hub_.Cancel(self->relay_id_);
      self->Relayed(Reply::Error(504, "the tunnel's connector did not answer within 60 s"));
    });
  }

  void Relayed(Reply reply) {
    if (!relaying_) return;
    relaying_ = false;
    relay_timer_.cancel();
    LogRequest(options_, relay_method_, relay_path_, reply.status, relay_started_);
    Answer(std::move(reply), relay_keep_alive_);
  }

  void Answer(Reply reply, bool keep_alive) {
    if (!reply.file.empty()) {
      // Stored content goes out from its file, piece by piece.
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(reply.file.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto response = std::make_shared<http::response<http::file_body>>();
        response->body() = std::move(file);
        return Write(std::move(response), reply, keep_alive);
      }
      reply = Reply::Error(500, "stored content cannot be read: " + ec.message());
    }
    auto response = std::make_shared<http::response<http::string_body>>();
    response->body() = std::move(reply.body);
    Write(std::move(response), reply, keep_alive);
  }

  template <class Body>
  void Write(std::shared_ptr<http::response<Body>> response, const Reply& reply, bool keep_alive) {
    response->version(11);
    response->result(static_cast<unsigned>(reply.status));
    response->set(http::field::server, "zori-local");
    try {
      if (!reply.content_type.empty()) {
        response->set(http::field::content_type, reply.content_type);
      }
      for (const auto& [name, value] : reply.headers) response->set(name, value);
    } catch (const std::exception&) {
      // A header the HTTP library will not hold (too long): the answer
      // cannot go out as it is.
      return Answer(Reply::Error(502, "the answer's headers cannot be sent"), keep_alive);
    }
    response->keep_alive(keep_alive && !sessions_.stopping && !close_after_write_);
    response->prepare_payload();
    bool close = !response->keep_alive();
    writing_ = true;
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, close](beast::error_code ec,
                                                                   std::size_t) {
                        self->OnWrite(ec, close);
                      });
  }

  void OnWrite(beast::error_code ec, bool close) {
    writing_ = false;
    if (ec || close || close_after_write_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
      return;
    }
    ReadRequest();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  const Router& router_;
  TunnelHub& hub_;
  const ServerOptions& options_;
  SessionSet& sessions_;
  bool writing_ = false;
  bool close_after_write_ = false;
  // The request being relayed through a tunnel, if any.
  asio::steady_timer relay_timer_;
  bool relaying_ = false;
  bool relay_keep_alive_ = false;
  std::string relay_id_, relay_method_, relay_path_;
  std::chrono::steady_clock::time_point relay_started_;
};

class Listener {
 public:
  Listener(asio::io_context& ioc, const Router& router, TunnelHub& hub,
           const ServerOptions& options)
      : ioc_(ioc), acceptor_(ioc), router_(router), hub_(hub), options_(options) {}

  Result<tcp::endpoint> Bind() {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(options_.host, ec), options_.port);
    if (ec) return Refuse(1, "invalid listen address " + options_.host);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Refuse(1, "listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                           ec.message());
    }
    return acceptor_.local_endpoint();
  }

  void Accept() {
    acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || sessions_.stopping) return;
      if (!ec) {
        auto session = std::make_shared<Session>(std::move(s), router_, hub_, options_, sessions_);
        sessions_.Add(session);
        session->Start();
      }
      Accept();
    });
  }

  bool Idle() const {
    for (const auto& weak : sessions_.live) {
      if (!weak.expired()) return false;
    }
    return true;
  }

  void Stop() {
    sessions_.stopping = true;
    beast::error_code ec;
    acceptor_.close(ec);
    for (auto& weak : sessions_.live) {
      if (auto session = weak.lock()) session->Stop();
    }
  }

 private:
  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  const Router& router_;
  TunnelHub& hub_;
  const ServerOptions& options_;
  SessionSet sessions_;
};

}  // namespace

Result<ServerOptions> ParseListen(const std::string& text, ServerOptions options) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Refuse(1, "invalid --listen address " + text + " (want HOST:PORT)");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      return Refuse(1, "invalid --listen address " + text + " (want HOST:PORT)");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) return Refuse(1, "invalid --listen host " + host + " (want a numeric address)");
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return Refuse(1, "invalid --listen port " + port);
  }
  options.host = host;
  options.port = static_cast<uint16_t>(std::stoul(port));
  return options;
}

Result<int> Serve(const Router& router, TunnelHub& hub, const ServerOptions& options,
                  const std::function<void(const std::string& url)>& on_listening) {
  asio::io_context ioc(1);
  Listener listener(ioc, router, hub, options);
  auto bound = listener.Bind();
  if (!bound) return std::unexpected(bound.error());
  std::string host = bound->address().is_v6() ? "[" + bound->address().to_string() + "]"
                                              : bound->address().to_string();
  on_listening("http://" + host + ":" + std::to_string(bound->port()));
  listener.Accept();

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  asio::steady_timer poll(ioc);
  auto deadline = std::chrono::steady_clock::time_point::max();
  // After a stop, wait for the exchanges in flight, but not for ever.
  std::function<void()> wait_for_sessions = [&] {
    if (listener.Idle() || std::chrono::steady_clock::now() >= deadline) {
      ioc.stop();
      return;
    }
    poll.expires_after(std::chrono::milliseconds(20));
    poll.async_wait([&](beast::error_code ec) {
      if (!ec) wait_for_sessions();
    });
  };
  signals.async_wait([&](beast::error_code ec, int) {
    if (ec) return;
    listener.Stop();
    deadline = std::chrono::steady_clock::now() + kStopGrace;
    wait_for_sessions();
  });
  ioc.run();
  return 0;
}

}  // namespace zori::local
