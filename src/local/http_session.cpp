#include "local/http_session.h"

#include <fcntl.h>
#include <unistd.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/exit.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "local/origins.h"
#include "local/request_policy.h"
#include "local/server_log.h"
#include "local/service_client.h"
#include "local/tunnel_socket.h"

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
constexpr auto kWriteTimeout = std::chrono::seconds(300);
// A relayed request waits this long for the connector's answer (which
// itself gives the local service 30 s).
constexpr auto kRelayTimeout = std::chrono::seconds(60);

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

// A file with no name in `dir` (gone when closed), or -1.
int OpenSpool(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string path = dir + "/zori-body-XXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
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
    HeadFacts facts;
    if (auto length = header_parser_->content_length()) facts.content_length = *length;
    facts.chunked = header_parser_->chunked();
    facts.probation = probation_;
    facts.address = address_;
    facts.memory_room = budget_->Room();
    HeadDecision decision = DecideHead(router_, options_, sessions_.listen_host, facts, call_);
    info_ = decision.info;
    signed_head_ = decision.signed_head;
    work_key_ = std::move(decision.work_key);
    if (decision.next == HeadDecision::Next::kRefuse)
      return RefuseUnread(std::move(decision.refusal));
    if (decision.close) keep_alive_ = false;
    uint64_t limit = decision.limit;
    if (decision.next == HeadDecision::Next::kSpool) return SpoolBody(limit);
    // The decision saw room for it in the budget.
    uint64_t size = facts.content_length.value_or(0);
    budget_->Take(size);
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
      if (key.empty()) key = "from " + address_;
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
    AcceptTunnelSocket(std::move(stream_), hub_, std::move(dial), std::move(peer), username,
                       std::move(request), sessions_);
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
  // The port of ours the client connected to, asked of the socket once.
  uint16_t OurPort() {
    if (local_port_ == 0) local_port_ = LocalPort(stream_.socket());
    return local_port_;
  }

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
                         address_,
                         std::move(host),
                         OurPort()};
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
    RelayRequest inbound{call.method, target.path, call.raw_query,  std::move(call.headers),
                         "",          address_,    std::move(host), OurPort()};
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
  std::string address_;      // the client's
  uint16_t local_port_ = 0;  // ours, once asked for
  bool probation_ = false;
  bool proven_ = false;
  bool spool_slot_ = false;   // the spool file holds a slot of its client's share
  bool signed_head_ = false;  // the request's signature headers passed
};

}  // namespace

std::string PeerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  return ec ? "" : peer.address().to_string();
}

void StartSession(tcp::socket socket, const Router& router, TunnelHub& hub,
                  const ServerOptions& options, SessionSet& sessions, std::string address,
                  bool probation) {
  auto session = std::make_shared<Session>(std::move(socket), router, hub, options, sessions,
                                           std::move(address), probation);
  sessions.Add(session);
  session->Start();
}

}  // namespace zori::local
