#include "local/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/exit.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "local/api/sql_sandbox.h"
#include "local/connection_limits.h"
#include "local/domain_host.h"
#include "local/fair_pool.h"
#include "local/origins.h"
#include "local/server_log.h"
#include "local/service_client.h"
#include "local/tunnel_hub.h"

namespace zori::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A connection may sit idle this long between requests; once the next
// one begins, its head gets the server's head time-out.
constexpr auto kIdleTimeout = std::chrono::seconds(300);
// After a refusal, what the client still sends is dropped for this long
// (or up to this much) before the connection closes.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr uint64_t kDrainLimit = 4 << 20;
// After the process runs out of descriptors, accepting waits this long.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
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
  // Waiting for a request that has not begun: the first to close when
  // new clients need room.
  virtual bool Idle() const { return false; }
  // Has shown a valid signature: closed to make room only when no
  // connection that has not is idle.
  virtual bool Proven() const { return true; }
};

// Bodies held in memory by all sessions, against the server-wide cap.
// Only the network thread touches it.
struct BodyBudget {
  uint64_t used = 0;
  uint64_t cap = 0;
  bool Take(uint64_t n) {
    if (n > cap - used) return false;
    used += n;
    return true;
  }
  void Give(uint64_t n) { used -= n; }
};

// What the connections share; only the network thread touches it.
struct SessionSet {
  std::list<std::weak_ptr<Connection>> live;  // oldest first
  bool stopping = false;
  // Shared with the sessions, which give their share back when they end,
  // even after the listener is gone.
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>();
  std::shared_ptr<ClientSlots> slots;
  size_t max_connections = 0;
  std::string listen_host;
  FairPool* workers = nullptr;

  void Add(const std::shared_ptr<Connection>& connection) {
    Prune();
    live.push_back(connection);
  }
  void Prune() {
    live.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
  }
  // Closes the oldest idle connection, one that proved nothing first;
  // false when none is idle.
  bool CloseOldestIdle() {
    for (bool proven : {false, true}) {
      for (auto& weak : live) {
        auto connection = weak.lock();
        if (connection && connection->Idle() && connection->Proven() == proven) {
          connection->Stop();
          return true;
        }
      }
    }
    return false;
  }
};

std::string PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  return ec ? "" : peer.address().to_string();
}

uint16_t LocalPort(const tcp::socket& socket) {
  beast::error_code ec;
  auto local = socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

// A handler that throws answers 500; the server goes on.
Reply DispatchGuarded(const Router& router, Call& call) {
  try {
    return router.Dispatch(call);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zori-local: request failed: %s\n", e.what());
    return Reply::Error(500, "internal error");
  }
}

// The query goes into the log with its secrets (a tunnel dial's
// signature, tokens) redacted; `user` is empty for unsigned requests.
void LogRequest(const ServerOptions& options, const std::string& user, const std::string& method,
                const std::string& path, const std::string& query, int status,
                std::chrono::steady_clock::time_point started) {
  if (!options.log_requests) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  zori::local::LogRequest(user, method, path, query, status, static_cast<int64_t>(ms));
}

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

// A file with no name in `dir` (gone when closed), or -1.
int OpenSpool(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/zori-body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

std::string MediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string lower(type);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  // `probation`: the client's share of connections is taken, so this one
  // may only show a signature or ask for /health.
  Session(tcp::socket socket, const Router& router, TunnelHub& hub, const ServerOptions& options,
          SessionSet& sessions, std::string address, bool probation)
      : stream_(std::move(socket)),
        router_(router),
        hub_(hub),
        options_(options),
        sessions_(sessions),
        relay_timer_(stream_.get_executor()),
        address_(std::move(address)),
        probation_(probation) {
    budget_ = sessions.budget;
    slots_ = sessions.slots;
    slots_->Enter(address_);
  }

  ~Session() override {
    budget_->Give(charged_ + relay_charged_);
    if (!proven_) slots_->Leave(address_);
    ReleaseSpool();
  }

  void Start() { ReadRequest(); }

  // Ends the connection: at once when it waits for a request, after the
  // answer when one is being written, worked on or awaited from a tunnel.
  void Stop() override {
    close_after_write_ = true;
    if (!writing_ && !relaying_ && !dispatching_) Close();
  }

  bool Idle() const override { return waiting_; }
  bool Proven() const override { return proven_; }

 private:
  // A request on this connection carried a valid signature: it no longer
  // counts against its client's share.
  void Prove() {
    if (proven_) return;
    proven_ = true;
    probation_ = false;
    slots_->Leave(address_);
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void ReadRequest() {
    if (sessions_.stopping) return;
    waiting_ = true;
    if (served_ > 0 && buffer_.size() == 0) {
      // Kept alive between requests: the next one's head is timed from its
      // first byte.
      stream_.expires_after(kIdleTimeout);
      stream_.async_read_some(buffer_.prepare(4096),
                              [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->buffer_.commit(n);
                                if (ec) return self->Close();
                                self->ReadHead();
                              });
      return;
    }
    ReadHead();
  }

  // However slowly it comes, a head gets the same time in all.
  void ReadHead() {
    header_parser_.emplace();
    head_ = false;
    header_parser_->header_limit(options_.header_limit);
    // The body's size is judged once the route is known.
    header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(options_.head_timeout);
    http::async_read_header(stream_, buffer_, *header_parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  // Everything that can be decided from the header is, before a byte of
  // the body is read: where the request may come from, who signed it and
  // how much body it may bring.
  void OnHeader(beast::error_code ec, std::size_t) {
    Guarded([&] { ReadHeader(ec); });
  }

  // No request ends the server: what a handler throws answers this one
  // request, and its connection is closed after it.
  template <typename F>
  void Guarded(F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zori-local: request failed: %s\n", e.what());
      if (!writing_ && !relaying_ && !dispatching_)
        AnswerAndClose(Reply::Error(500, "internal error"));
    }
  }

  void ReadHeader(beast::error_code ec) {
    waiting_ = false;
    if (ec == http::error::header_limit) {
      return AnswerAndClose(Reply::Error(431, "request headers too large"));
    }
    if (ec) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    started_ = std::chrono::steady_clock::now();
    work_key_.clear();
    const auto& header = header_parser_->get();
    call_ = Call{};
    call_.method = std::string(header.method_string());
    call_.target = std::string(header.target());
    head_ = call_.method == "HEAD";
    for (const auto& field : header) {
      call_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    keep_alive_ = header.keep_alive();
    // Each origin serves its own content and nothing else (origins.h).
    OriginRoute route = RouteOrigin(call_.Header("Host"), std::move(call_.target),
                                    sessions_.listen_host, options_.allowed_hosts);
    if (route.answer) return RefuseUnread(std::move(*route.answer));
    call_.target = std::move(route.target);
    if (!ParseTarget(call_)) return RefuseUnread(Reply::Error(400, "malformed request target"));
    if (auto elsewhere = CheckOriginPath(route.origin, call_))
      return RefuseUnread(std::move(*elsewhere));
    info_ = router_.Inspect(call_);
    bool relay = info_.found && info_.admission == Admission::kRelay;
    bool has_body = header_parser_->chunked() || header_parser_->content_length().value_or(0) > 0;
    if (!relay) {
      // Browsers name the page that sent a request in Origin; the API
      // takes requests from programs only, never from a web page. Reading
      // what is public anyway (health, public files) stays open to pages.
      bool public_read = info_.found && info_.admission == Admission::kPublic &&
                         (call_.method == "GET" || call_.method == "HEAD");
      if (!public_read && !call_.Header("Origin").empty()) {
        return RefuseUnread(Reply::Error(403, "cross-origin requests are refused"));
      }
      // A page may also post a form or text without any Origin check of
      // its own; the API's unsigned routes take JSON only.
      if (has_body && info_.found && info_.admission == Admission::kPublic &&
          MediaType(call_.Header("Content-Type")) != "application/json") {
        return RefuseUnread(Reply::Error(415, "the request body must be application/json"));
      }
    }
    uint64_t limit = options_.public_body_limit;
    signed_head_ = false;
    // Some routes take less than any body the server takes.
    auto route_limit = [&](uint64_t server) {
      return info_.body_limit ? std::min(server, info_.body_limit) : server;
    };
    if (info_.found && info_.admission == Admission::kSigned) {
      auto user = router_.CheckHeaders(call_);
      if (!user) return RefuseUnread(Reply::Error(user.error().status, user.error().message));
      limit = route_limit(options_.body_limit);
      signed_head_ = true;
      // Work off this thread is shared out by who asks for it.
      work_key_ = "user " + user->id;
    } else if (relay) {
      limit = options_.relay_body_limit;
    }
    if (probation_ && !signed_head_) {
      // Beyond the client's share only a signed request or /health is
      // served, and /health closes the connection after its answer.
      bool health = info_.found && call_.path == "/health" &&
                    (call_.method == "GET" || call_.method == "HEAD");
      if (!health) {
        return RefuseUnread(Reply::Error(
            503, "too many connections from " + address_ + " that have not signed a request"));
      }
      keep_alive_ = false;
    }
    auto length = header_parser_->content_length();
    if (length && *length > limit) {
      return RefuseUnread(Reply::Error(
          413, "request body too large (at most " + std::to_string(limit) + " bytes here)"));
    }
    if (header_parser_->chunked() || (length && *length > options_.memory_body_limit)) {
      return SpoolBody(limit);
    }
    uint64_t size = length.value_or(0);
    if (!budget_->Take(size)) {
      return RefuseUnread(Reply::Error(503, "the server is busy; try again shortly"));
    }
    charged_ = size;
    body_parser_.emplace(std::move(*header_parser_));
    body_parser_->body_limit(limit);
    body_started_ = std::chrono::steady_clock::now();
    ReadBodyPiece();
  }

  // A body is read as it comes, each piece extending its time by what it
  // brought (see BodyDeadline).
  void ReadBodyPiece() {
    if (body_parser_->is_done()) return OnBody({}, 0);
    ExpireBody(body_parser_->get().body().size());
    http::async_read_some(stream_, buffer_, *body_parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec) return self->OnBody(ec, 0);
                            self->ReadBodyPiece();
                          });
  }

  void ExpireBody(uint64_t received) {
    if (options_.min_body_rate == 0) return stream_.expires_after(kIdleTimeout);
    stream_.expires_at(
        BodyDeadline(body_started_, received, options_.body_grace, options_.min_body_rate));
  }

  // Answers without reading the body, which leaves the connection unusable.
  // What the client still sends is read and dropped for a moment after the
  // answer, so that closing does not reset the connection before the
  // client has read it.
  void RefuseUnread(Reply reply) {
    LogRequest(options_, "", call_.method, call_.raw_path, call_.raw_query, reply.status, started_);
    refused_ = true;
    AnswerAndClose(std::move(reply));
  }

  void Drain() {
    // Nothing of value is left on it: the first to go for a new client.
    waiting_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain_.resize(16 * 1024);
    stream_.expires_after(kDrainTime);
    ReadAndDrop();
  }

  void ReadAndDrop() {
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kDrainLimit) return self->Close();
                              self->ReadAndDrop();
                            });
  }

  void OnBody(beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit)
      return RefuseUnread(Reply::Error(413, "request body too large"));
    if (ec) return Close();
    request_ = body_parser_->release();
    call_.body = Body(std::move(request_.body()));
    request_.body().clear();
    Guarded([&] { Run(); });
  }

  // A large or chunked body goes to a file with no name, a piece at a time.
  void SpoolBody(uint64_t limit) {
    // A spool file holds a descriptor as a connection does: it takes a
    // slot of the connection's class.
    sessions_.Prune();
    bool room = sessions_.live.size() + slots_->spools < sessions_.max_connections &&
                (proven_ || signed_head_ || slots_->Fits(address_));
    if (!room) return RefuseUnread(Reply::Error(503, "the server is busy; try again shortly"));
    spool_.Reset(OpenSpool(options_.spool_dir));
    if (spool_.valid()) {
      ++slots_->spools;
      spool_slot_ = !proven_ && !signed_head_;
      if (spool_slot_) slots_->Enter(address_);
    }
    if (!spool_.valid()) {
      return RefuseUnread(
          Reply::Error(503, "no room for the request body: " + std::string(std::strerror(errno))));
    }
    spooled_ = 0;
    file_parser_.emplace(std::move(*header_parser_));
    file_parser_->body_limit(limit);
    chunk_.resize(64 * 1024);
    body_started_ = std::chrono::steady_clock::now();
    ReadSpoolPiece();
  }

  void ReadSpoolPiece() {
    auto& body = file_parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    ExpireBody(spooled_);
    http::async_read_some(stream_, buffer_, *file_parser_,
                          beast::bind_front_handler(&Session::OnSpoolPiece, shared_from_this()));
  }

  void ReleaseSpool() {
    if (!spool_.valid()) return;
    spool_.Reset();
    --slots_->spools;
    if (spool_slot_) slots_->Leave(address_);
    spool_slot_ = false;
  }

  void OnSpoolPiece(beast::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit)
      return RefuseUnread(Reply::Error(413, "request body too large"));
    if (ec) return Close();
    size_t got = chunk_.size() - file_parser_->get().body().size;
    if (!WriteAll(spool_.get(), std::string_view(chunk_.data(), got))) {
      return RefuseUnread(Reply::Error(
          507, "no room to store the request body: " + std::string(std::strerror(errno))));
    }
    spooled_ += got;
    if (!file_parser_->is_done()) return ReadSpoolPiece();
    bool mapped = call_.body.MapFile(spool_.get(), spooled_);
    ReleaseSpool();
    chunk_ = {};
    if (!mapped) return RefuseUnread(Reply::Error(503, "the request body cannot be mapped"));
    request_ = {};
    Guarded([&] { Run(); });
  }

  // Runs the handler: on a worker when its route says so (the answer comes
  // back to this thread), else here.
  void Run() {
    // What the log needs stays here when the call goes to a worker.
    log_method_ = call_.method;
    log_path_ = call_.raw_path;
    log_query_ = call_.raw_query;
    if (info_.on_workers && sessions_.workers) {
      dispatching_ = true;
      std::string key = std::move(work_key_);
      if (key.empty()) key = "from " + PeerAddress(stream_.socket());
      Call work = std::move(call_);
      // The log line names the request once its answer is back here.
      call_.method = work.method;
      call_.raw_path = work.raw_path;
      sessions_.workers->Post(key, [self = shared_from_this(), call = std::move(work)]() mutable {
        Reply reply = DispatchGuarded(self->router_, call);
        std::string user = call.user ? call.user->username : "";
        call = Call{};  // the body goes before the answer is written
        asio::post(self->stream_.get_executor(),
                   [self, reply = std::move(reply), user = std::move(user)]() mutable {
                     self->dispatching_ = false;
                     self->Guarded([&] { self->Dispatched(std::move(reply), user); });
                   });
      });
      return;
    }
    Reply reply = DispatchGuarded(router_, call_);
    Dispatched(std::move(reply), call_.user ? call_.user->username : "");
  }

  void Dispatched(Reply reply, const std::string& user) {
    if (!user.empty()) Prove();
    // A relayed body stays charged until it has been passed on.
    if (!reply.relay && !reply.proxy) {
      budget_->Give(charged_);
      charged_ = 0;
    }
    if (reply.later) return Defer(std::move(reply.later), user);
    if (reply.relay) return Relay(std::move(call_), std::move(*reply.relay), keep_alive_);
    if (reply.proxy) return Proxy(std::move(call_), std::move(*reply.proxy), keep_alive_);
    call_.body = Body();
    if (reply.attach_tunnel && !websocket::is_upgrade(request_)) {
      reply = Reply::Error(426, "this is a tunnel's WebSocket endpoint; dial it as one");
    }
    LogRequest(options_, user, log_method_, log_path_, log_query_, reply.status, started_);
    if (reply.attach_tunnel) {
      return Upgrade(std::move(request_), std::move(*reply.attach_tunnel), user);
    }
    Answer(std::move(reply), keep_alive_);
  }

  // The connection becomes the tunnel's WebSocket; this session ends.
  void Upgrade(http::request<http::string_body> request, TunnelDial dial,
               const std::string& username) {
    std::string peer = PeerAddress(stream_.socket());
    auto socket = std::make_shared<TunnelSocket>(std::move(stream_), hub_, std::move(dial),
                                                 std::move(peer), username);
    sessions_.Add(socket);
    socket->Accept(std::move(request));
  }

  // Answers when another thread says so, or when the reply's time is up;
  // no thread waits meanwhile. Shares the relay's timer and log fields.
  void Defer(std::shared_ptr<LaterReply> later, const std::string& user) {
    call_.body = Body();
    relay_started_ = started_;
    relay_method_ = log_method_;
    relay_path_ = log_path_;
    relay_query_ = log_query_;
    relay_user_ = user;
    relay_keep_alive_ = keep_alive_;
    relaying_ = true;
    // An answer that comes after this one was given belongs to no request.
    const uint64_t turn = relay_turn_;
    relay_timer_.expires_after(later->timeout);
    relay_timer_.async_wait([self = shared_from_this(), later, turn](beast::error_code ec) {
      if (ec || !self->relaying_ || self->relay_turn_ != turn) return;
      self->Guarded([&] { self->Relayed(later->on_timeout()); });
    });
    std::weak_ptr<Session> weak = shared_from_this();
    TunnelHub& hub = hub_;
    later->start([weak, turn, &hub](Reply reply) {
      hub.RunOnNetwork([weak, turn, reply = std::move(reply)]() mutable {
        auto self = weak.lock();
        if (!self || self->relay_turn_ != turn) return;
        self->Guarded([&] { self->Relayed(std::move(reply)); });
      });
    });
  }

  // Hands the request to the tunnel's connector and answers when it does,
  // or with 504 when it takes too long.
  void Relay(Call call, RelayTarget target, bool keep_alive) {
    relay_started_ = std::chrono::steady_clock::now();
    relay_method_ = call.method;
    relay_path_ = call.raw_path;
    relay_query_ = call.raw_query;
    relay_keep_alive_ = keep_alive;
    std::string host = call.Header("Host");
    relaying_ = true;
    // The message to the connector holds the body again, in Base64: it is
    // charged to the body budget while the request is relayed, and the
    // body as read goes as soon as it is encoded.
    uint64_t message = (call.body.size() + 2) / 3 * 4 + 2 * uint64_t{options_.header_limit};
    if (!budget_->Take(message)) {
      return Relayed(Reply::Error(503, "the server is busy; try again shortly"));
    }
    relay_charged_ = message;
    RelayRequest request{call.method,
                         std::move(target.path),
                         std::move(call.raw_query),
                         std::move(call.headers),
                         call.body.view(),
                         PeerAddress(stream_.socket()),
                         std::move(host),
                         LocalPort(stream_.socket())};
    auto id = hub_.Relay(target.tunnel, request, [self = shared_from_this()](Reply reply) {
      self->Relayed(std::move(reply));
    });
    call.body = Body();
    budget_->Give(charged_);
    charged_ = 0;
    if (!id) return Relayed(Reply::Error(id.error().status, id.error().message));
    relay_id_ = *id;
    relay_timer_.expires_after(kRelayTimeout);
    relay_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->relaying_) return;
      self->hub_.Cancel(self->relay_id_);
      self->Relayed(Reply::Error(504, "the tunnel's connector did not answer within 60 s"));
    });
  }

  // Passes the request on to a service on this machine and answers with
  // what it answers, within the relay's time and size.
  void Proxy(Call call, ProxyTarget target, bool keep_alive) {
    relay_started_ = std::chrono::steady_clock::now();
    relay_method_ = call.method;
    relay_path_ = call.raw_path;
    relay_keep_alive_ = keep_alive;
    std::string host = call.Header("Host");
    RelayRequest inbound{call.method,
                         target.path,
                         call.raw_query,
                         std::move(call.headers),
                         "",
                         PeerAddress(stream_.socket()),
                         std::move(host),
                         LocalPort(stream_.socket())};
    ServiceRequest request;
    request.method = call.method;
    request.target = target.path + (call.raw_query.empty() ? "" : "?" + call.raw_query);
    request.headers = ForwardHeaders(inbound);
    // The body is passed on from where it was read (memory, still
    // charged, or its mapped file).
    request.body = std::move(call.body);
    request.timeout = options_.proxy_timeout;
    request.answer_limit = hub_.answer_limit();
    request.overflow = ServiceRequest::Overflow::kRefuse;
    relaying_ = true;
    ExchangeWithService(stream_.get_executor(), ServiceAddress{target.host, target.port},
                        std::move(request),
                        [self = shared_from_this()](Result<ServiceAnswer> answer) {
                          self->Guarded([&] { self->Proxied(std::move(answer)); });
                        });
  }

  void Proxied(Result<ServiceAnswer> answer) {
    if (!answer) return Relayed(Reply::Error(answer.error().status, answer.error().message));
    Reply reply;
    reply.status = answer->status;
    for (auto& [name, value] : answer->headers) {
      if (EqualFoldAscii(name, "Content-Type")) {
        reply.content_type = std::move(value);
      } else {
        reply.headers.emplace_back(std::move(name), std::move(value));
      }
    }
    if (reply.status != 204 && reply.status != 304) reply.body = std::move(answer->body);
    Relayed(std::move(reply));
  }

  void Relayed(Reply reply) {
    if (!relaying_) return;
    relaying_ = false;
    budget_->Give(charged_ + relay_charged_);
    charged_ = relay_charged_ = 0;
    ++relay_turn_;
    relay_timer_.cancel();
    DropRelayedPowers(reply);
    LogRequest(options_, relay_user_, relay_method_, relay_path_, relay_query_, reply.status,
               relay_started_);
    relay_user_.clear();
    Answer(std::move(reply), relay_keep_alive_);
  }

  void AnswerAndClose(Reply reply) { Answer(std::move(reply), false); }

  void Answer(Reply reply, bool keep_alive) {
    if (!reply.file.empty()) {
      // Stored content goes out from its file, piece by piece.
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(reply.file.c_str(), beast::file_mode::scan, ec);
      if (!ec && head_) {
        return Write(std::make_shared<http::response<http::string_body>>(), reply, keep_alive,
                     file.size());
      }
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

  // The answer to a HEAD request is the head of the one to GET: its
  // length is told, its body is not sent.
  template <class Body>
  void Write(std::shared_ptr<http::response<Body>> response, const Reply& reply, bool keep_alive,
             std::optional<uint64_t> head_length = std::nullopt) {
    response->version(11);
    response->result(static_cast<unsigned>(reply.status));
    response->set(http::field::server, "zori-local");
    try {
      if (!reply.content_type.empty()) {
        response->set(http::field::content_type, reply.content_type);
      }
      // The reply's headers replace what the server set itself; a name
      // given more than once (a service's several Set-Cookie) keeps each.
      for (const auto& [name, value] : reply.headers) response->erase(name);
      for (const auto& [name, value] : reply.headers) response->insert(name, value);
    } catch (const std::exception&) {
      // A header the HTTP library will not hold (too long): the answer
      // cannot go out as it is.
      return Answer(Reply::Error(502, "the answer's headers cannot be sent"), keep_alive);
    }
    response->keep_alive(keep_alive && !sessions_.stopping && !close_after_write_);
    response->prepare_payload();
    if constexpr (std::is_same_v<Body, http::string_body>) {
      if (head_) {
        uint64_t length = head_length.value_or(response->body().size());
        response->body().clear();
        response->content_length(length);
      }
    }
    bool close = !response->keep_alive();
    writing_ = true;
    stream_.expires_after(kWriteTimeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, close](
                          beast::error_code ec, std::size_t) { self->OnWrite(ec, close); });
  }

  void OnWrite(beast::error_code ec, bool close) {
    writing_ = false;
    if (!ec && refused_ && !sessions_.stopping) return Drain();
    if (ec || close || close_after_write_) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.socket().close(ignored);
      return;
    }
    ++served_;
    ReadRequest();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // The request being read: its header first, then its body into memory
  // or into the spool file.
  std::optional<http::request_parser<http::empty_body>> header_parser_;
  std::optional<http::request_parser<http::string_body>> body_parser_;
  std::optional<http::request_parser<http::buffer_body>> file_parser_;
  http::request<http::string_body> request_;
  Call call_;
  RouteInfo info_;
  bool keep_alive_ = false;
  bool head_ = false;  // the request is a HEAD: no body goes back
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<BodyBudget> budget_;
  uint64_t charged_ = 0;  // of the body budget
  UniqueFd spool_;
  uint64_t spooled_ = 0;
  std::string chunk_;
  uint64_t served_ = 0;
  bool waiting_ = false;
  bool dispatching_ = false;
  std::string work_key_;  // whose share of the workers the request uses
  bool refused_ = false;
  std::string drain_;
  uint64_t drained_ = 0;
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
  std::string relay_id_, relay_method_, relay_path_, relay_query_, relay_user_;
  uint64_t relay_turn_ = 0;
  // The request as the log names it, kept while the call itself is away.
  std::string log_method_, log_path_, log_query_;
  std::chrono::steady_clock::time_point relay_started_;
  uint64_t relay_charged_ = 0;  // of the body budget, for the relay's message
  std::chrono::steady_clock::time_point body_started_;
  std::shared_ptr<ClientSlots> slots_;
  std::string address_;  // the client's
  bool probation_ = false;
  bool proven_ = false;
  bool spool_slot_ = false;
  bool signed_head_ = false;  // the request's signature headers passed  // the spool file holds a
                              // slot of its client's share
};

class Listener {
 public:
  Listener(asio::io_context& ioc, const Router& router, TunnelHub& hub,
           const ServerOptions& options)
      : ioc_(ioc), acceptor_(ioc), backoff_(ioc), router_(router), hub_(hub), options_(options) {}

  Expected<tcp::endpoint> Bind() {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(options_.host, ec), options_.port);
    if (ec) return Fail("invalid listen address " + options_.host);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Fail("listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                  ec.message());
    }
    return acceptor_.local_endpoint();
  }

  // Called once bound, before accepting.
  void Prepare(const std::string& listen_host, FairPool* workers) {
    sessions_.listen_host = listen_host;
    sessions_.workers = workers;
    sessions_.budget->cap = options_.body_memory_cap;
    max_connections_ = options_.max_connections;
    if (max_connections_ == 0) {
      // Room is kept below the descriptor limit for databases, spooled
      // bodies and the server's own descriptors.
      rlimit limit{};
      uint64_t fds = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : 4096;
      uint64_t reserve = 32 + fds / 16;
      max_connections_ = fds > reserve + 8 ? fds - reserve : 8;
    }
    sessions_.max_connections = max_connections_;
    SlotLimits slots = DefaultSlotLimits(max_connections_, options_.max_client_connections);
    sessions_.slots = std::make_shared<ClientSlots>(slots.unproven, slots.per_client);
  }

  void Accept() {
    acceptor_.async_accept(ioc_, [this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || sessions_.stopping) return;
      if (ec) {
        // Out of descriptors (or memory): the connection stays queued, so
        // accepting again at once would spin. Make room and wait a little.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE ||
            ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
          sessions_.CloseOldestIdle();
          backoff_.expires_after(kAcceptBackoff);
          backoff_.async_wait([this](beast::error_code e) {
            if (!e && !sessions_.stopping) Accept();
          });
          return;
        }
        return Accept();
      }
      sessions_.Prune();
      if (sessions_.live.size() >= max_connections_ && !sessions_.CloseOldestIdle()) {
        // Every connection is busy: this one is turned away at once.
        beast::error_code ignored;
        s.close(ignored);
        return Accept();
      }
      std::string address = PeerAddress(s);
      bool probation = !sessions_.slots->Fits(address);
      auto session = std::make_shared<Session>(std::move(s), router_, hub_, options_, sessions_,
                                               std::move(address), probation);
      sessions_.Add(session);
      session->Start();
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
    backoff_.cancel();
    for (auto& weak : sessions_.live) {
      if (auto session = weak.lock()) session->Stop();
    }
  }

 private:
  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  size_t max_connections_ = 0;
  const Router& router_;
  TunnelHub& hub_;
  const ServerOptions& options_;
  SessionSet sessions_;
};

}  // namespace

bool HostAllowed(std::string_view host_header, const std::string& listen_host,
                 const std::vector<std::string>& allowed) {
  if (host_header.empty()) return true;
  std::string_view name = host_header, port;
  if (name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower.empty()) return false;
  if (lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]" ||
      lower.ends_with(".localhost") || lower == listen_host) {
    return true;
  }
  for (const std::string& a : allowed) {
    if (EqualFoldAscii(a, lower)) return true;
  }
  return false;
}

Expected<ServerOptions> ParseListen(const std::string& text, ServerOptions options) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Fail("invalid --listen address " + text + " (want HOST:PORT)");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      return Fail("invalid --listen address " + text + " (want HOST:PORT)");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) return Fail("invalid --listen host " + host + " (want a numeric address)");
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return Fail("invalid --listen port " + port);
  }
  options.host = host;
  options.port = static_cast<uint16_t>(std::stoul(port));
  return options;
}

Expected<int> Serve(const Router& router, TunnelHub& hub, const ServerOptions& options,
                    const std::function<void(const std::string& url)>& on_listening) {
  asio::io_context ioc(1);
  Listener listener(ioc, router, hub, options);
  auto bound = listener.Bind();
  ZORI_TRY(bound);
  std::string host = bound->address().is_v6() ? "[" + bound->address().to_string() + "]"
                                              : bound->address().to_string();
  // Handlers that run off this thread; joined before the sessions go.
  size_t threads = static_cast<size_t>(std::max(1, options.workers));
  FairPool workers(threads, options.worker_share > 0 ? static_cast<size_t>(options.worker_share)
                                                     : DefaultShare(threads));
  listener.Prepare(host, &workers);
  // Stop signals are caught from before the address is announced: whoever
  // starts us may signal as soon as it reads it.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // Other threads (the cron runner's) reach the hub through this thread.
  hub.SetNetwork([&ioc](std::function<void()> task) { asio::post(ioc, std::move(task)); });
  on_listening("http://" + host + ":" + std::to_string(bound->port()));
  listener.Accept();

  asio::steady_timer poll(ioc);
  auto deadline = std::chrono::steady_clock::time_point::max();
  // After a stop, wait for the exchanges in flight, but not for ever.
  std::function<void()> wait_for_sessions = [&] {
    if (listener.Idle() || std::chrono::steady_clock::now() >= deadline) {
      // Statements still running would hold the workers joined below.
      InterruptAllStatements();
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
  hub.SetNetwork({});
  // Work still running finishes, work not started is dropped; answers
  // posted back are dropped with the io_context.
  workers.Join();
  return 0;
}

}  // namespace zori::local
