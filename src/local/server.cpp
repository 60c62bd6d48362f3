#include "local/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <optional>

namespace zori::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A connection may sit idle, or take this long to send one request.
constexpr auto kReadTimeout = std::chrono::seconds(300);
constexpr auto kWriteTimeout = std::chrono::seconds(300);
// After a stop signal, exchanges in flight get this long to finish.
constexpr auto kStopGrace = std::chrono::seconds(5);

class Session;

// The live sessions, so that a stop can reach them.
struct SessionSet {
  std::list<std::weak_ptr<Session>> live;
  bool stopping = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Router& router, const ServerOptions& options,
          SessionSet& sessions)
      : stream_(std::move(socket)), router_(router), options_(options), sessions_(sessions) {}

  void Start() { ReadRequest(); }

  // Ends the connection: at once when it waits for a request, after the
  // answer when one is being written.
  void Stop() {
    close_after_write_ = true;
    if (!writing_) {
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
    Call call;
    call.method = std::string(request.method_string());
    call.target = std::string(request.target());
    for (const auto& field : request) {
      call.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    call.body = std::move(request.body());
    auto started = std::chrono::steady_clock::now();
    Reply reply = ParseTarget(call) ? router_.Dispatch(call)
                                    : Reply::Error(400, "malformed request target");
    if (options_.log_requests) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
      // The path without its query: a tunnel dial carries its signature there.
      std::fprintf(stderr, "%s %s %d %lldms\n", call.method.c_str(), call.raw_path.c_str(),
                   reply.status, static_cast<long long>(ms));
    }
    Answer(std::move(reply), request.keep_alive());
  }

  void Answer(Reply reply, bool keep_alive) {
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->result(static_cast<unsigned>(reply.status));
    response->set(http::field::server, "zori-local");
    if (!reply.content_type.empty()) response->set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response->set(name, value);
    response->body() = std::move(reply.body);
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
  const ServerOptions& options_;
  SessionSet& sessions_;
  bool writing_ = false;
  bool close_after_write_ = false;
};

class Listener {
 public:
  Listener(asio::io_context& ioc, const Router& router, const ServerOptions& options)
      : ioc_(ioc), acceptor_(ioc), router_(router), options_(options) {}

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
        auto session = std::make_shared<Session>(std::move(s), router_, options_, sessions_);
        sessions_.live.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
        sessions_.live.push_back(session);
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

Result<int> Serve(const Router& router, const ServerOptions& options,
                  const std::function<void(const std::string& url)>& on_listening) {
  asio::io_context ioc(1);
  Listener listener(ioc, router, options);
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
