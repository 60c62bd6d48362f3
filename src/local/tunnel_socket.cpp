#include "local/tunnel_socket.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string_view>

#include "local/server_log.h"

namespace zori::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A tunnel's WebSocket is pinged after half of this without traffic, and
// dropped after all of it: a connector that vanished frees the tunnel.
constexpr auto kTunnelIdle = std::chrono::seconds(60);
// The room kept for the next message once an answer has been handled.
constexpr size_t kKeptInbox = 1 << 20;

// A tunnel's WebSocket once its dial is accepted: the connector's answers
// go to the hub, the hub's requests go out in order, one write at a time.
class TunnelSocket : public Connection,
                     public TunnelLink,
                     public std::enable_shared_from_this<TunnelSocket> {
 public:
  TunnelSocket(beast::tcp_stream stream, TunnelHub& hub, TunnelDial dial, std::string client_ip,
               std::string username)
      : ws_(std::move(stream)),
        hub_(hub),
        dial_(std::move(dial)),
        client_ip_(std::move(client_ip)),
        username_(std::move(username)) {
    // Only answers arrive here, each buffered whole: a larger one ends the
    // connection before it is read.
    ws_.read_message_max(hub_.message_limit());
    // A request goes out as one frame, so that the connector knows its
    // size from the first header and never grows a buffer piece by piece.
    ws_.auto_fragment(false);
  }

  void Accept(http::request<http::string_body> request) {
    upgrade_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(30);
    timeout.idle_timeout = kTunnelIdle;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::server, "zori-local");
    }));
    ws_.async_accept(upgrade_,
                     beast::bind_front_handler(&TunnelSocket::OnAccept, shared_from_this()));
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
    LogDetach(reason);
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
    LogEvent(username_, "tunnel-attach " + TunnelName() + " from " + client_ip_);
    // The dial was let in as a take-over: another user's connector was
    // serving the tunnel and has just been closed.
    if (dial_.take_over) LogEvent(username_, "tunnel-takeover " + TunnelName());
    Read();
  }

  std::string TunnelName() const { return dial_.tunnel.project_id + "/" + dial_.tunnel.name; }

  // Once per attached connector, whichever end closes first.
  void LogDetach(std::string_view why) {
    if (!attached_ || detach_logged_) return;
    detach_logged_ = true;
    std::string event = "tunnel-detach " + TunnelName();
    if (!why.empty()) event += ": " + std::string(why);
    LogEvent(username_, event);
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
    // A large answer's room goes with it; a small one's serves the next.
    if (inbox_.capacity() > kKeptInbox) inbox_.shrink_to_fit();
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
    LogDetach(why);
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
  std::string username_;  // for the log
  http::request<http::string_body> upgrade_;
  beast::flat_buffer inbox_;
  std::deque<std::string> outbox_;
  std::string close_reason_;
  bool writing_ = false;
  bool accepted_ = false;
  bool attached_ = false;
  bool detach_logged_ = false;
  bool closed_ = false;
};

}  // namespace

void AcceptTunnelSocket(beast::tcp_stream stream, TunnelHub& hub, TunnelDial dial,
                        std::string client_ip, std::string username,
                        http::request<http::string_body> upgrade, SessionSet& sessions) {
  auto socket = std::make_shared<TunnelSocket>(std::move(stream), hub, std::move(dial),
                                               std::move(client_ip), std::move(username));
  sessions.Add(socket);
  socket->Accept(std::move(upgrade));
}

}  // namespace zori::local
