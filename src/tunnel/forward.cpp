#include "tunnel/forward.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/base64.h"
#include "base/http_header.h"
#include "base/quote.h"
#include "base/strings.h"
#include "client/head_reader.h"
#include "client/keys.h"
#include "client/redirect.h"
#include "tunnel/gzip.h"
#include "tunnel/net.h"

namespace zori::tunnel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Redirects of the local service followed in a row; the next one is an
// error. (The API client stops a request sooner, after 10 requests.)
constexpr int kMaxLocalRedirects = 10;
constexpr uint32_t kHeaderLimit = 10 << 20;
// Enough idle connections per local address to carry a burst of parallel
// requests into the next one without a fresh connect each.
constexpr size_t kMaxIdlePerKey = 256;
constexpr auto kMaxIdleTime = std::chrono::seconds(90);
constexpr const char* kAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// A blank cannot stand in a request line: sent raw, one in the query would
// split the line the local service reads. It goes out escaped instead, as
// browsers send it; the rest of the query is left as it came.
std::string EscapeBlanks(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// Whether a request may be sent again after its connection failed before
// any answer arrived.
bool Replayable(const std::string& method, const client::Headers& headers) {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE") return true;
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return h.first == "Idempotency-Key" || h.first == "X-Idempotency-Key";
  });
}

std::string HeaderValue(const client::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

// The authority part of a redirect address ("host:port" of
// "host:port/prefix"): what every relayed target must be addressed to.
std::string_view AuthorityOf(std::string_view redirect_address) {
  return redirect_address.substr(0, redirect_address.find_first_of("/?#"));
}

// A local answer's body, grown as its bytes arrive. Beast's string body
// reserves whatever Content-Length the service declares before a byte of
// it has come; here the declared length only caps how far the buffer
// grows ahead of the data, so a length that is never sent costs nothing.
struct AnswerBody {
  using value_type = std::string;
  static constexpr size_t kFirstReserve = 1 << 20;

  static uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<uint64_t>& length, error_code& ec) {
      declared_ = length ? *length : std::numeric_limits<uint64_t>::max();
      ec = Reserve(std::min<uint64_t>(declared_, kFirstReserve));
    }

    template <class ConstBuffers>
    size_t put(const ConstBuffers& buffers, error_code& ec) {
      size_t added = asio::buffer_size(buffers);
      size_t need = body_.size() + added;
      if (need > body_.capacity()) {
        uint64_t want = std::max<uint64_t>(need, uint64_t{body_.capacity()} * 2);
        ec = Reserve(std::min(want, std::max<uint64_t>(declared_, need)));
        if (ec) return 0;
      }
      for (auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      ec = {};
      return added;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // Out of memory fails this one answer, not the loop that reads it.
    error_code Reserve(uint64_t size) {
      try {
        body_.reserve(static_cast<size_t>(size));
      } catch (const std::exception&) {
        return make_error_code(boost::system::errc::not_enough_memory);
      }
      return {};
    }

    value_type& body_;
    uint64_t declared_ = std::numeric_limits<uint64_t>::max();
  };
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& ioc, ConnectionPool& pool, Deadlines& deadlines,
           std::chrono::milliseconds timeout, Forwarder::Done done)
      : ioc_(ioc), pool_(pool), deadlines_(deadlines), timeout_(timeout), done_(std::move(done)) {}

  // `body`, when given, is the request's body already decoded.
  void Start(tunnelRequest req, const std::string& redirect_address,
             std::optional<std::string> body);

 private:
  void SendHop();
  void DialNew();
  void WriteRequest();
  void ReadHead();
  void PumpHead();
  void HeadRead(const client::HeadStep& step);
  void ReadBody(bool redirecting);
  void BodyRead(const error_code& ec, bool redirecting);
  void FollowRedirect();
  void Respond();
  void Release(bool reusable);
  bool CanRetry() const;
  void Retry();
  void TimedOut();

  void Finish(tunnelResponse response);
  void FailCreate(const std::string& reason) {
    Finish(errResponse(id_, 502, "Failed to create request: " + reason));
  }
  void FailUnreachable(const std::string& cause) {
    Finish(errResponse(id_, 502,
                       "Local service unreachable: " + client::ErrorOp(first_method_) + " " +
                           QuoteVisible(client::RedactedString(url_)) + ": " + cause));
  }
  void FailRead(const std::string& cause) {
    Finish(errResponse(id_, 502, "Failed to read response body: " + cause));
  }
  std::string HeadErrorText(const client::HeadStep& step) const;
  std::string RequestHead() const;

  asio::io_context& ioc_;
  ConnectionPool& pool_;
  Deadlines& deadlines_;
  std::chrono::milliseconds timeout_;
  Forwarder::Done done_;
  std::optional<Deadlines::Ticket> deadline_;

  std::string id_;
  std::string first_method_;
  client::Headers first_headers_;  // canonical names, one entry per name
  std::string body_;
  // The hop under way.
  std::string method_;
  client::Url url_;
  client::Headers headers_;
  bool include_body_ = true;
  bool requested_gzip_ = false;
  int sent_ = 0;
  bool retried_ = false;

  std::unique_ptr<ConnectionPool::Conn> conn_;
  std::shared_ptr<AsyncDial> dial_;
  std::string head_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<AnswerBody>> parser_;
  std::optional<std::string> write_error_;
  size_t head_scanned_ = 0;
  bool head_eof_ = false;
  bool timed_out_ = false;
  bool finished_ = false;
};

void Exchange::Start(tunnelRequest req, const std::string& redirect_address,
                     std::optional<std::string> body) {
  id_ = std::move(req.ID);
  auto local = BuildLocalRequest(req, redirect_address);
  if (!local) return FailCreate(local.error().message);
  first_method_ = std::move(local->method);
  url_ = std::move(local->url);
  first_headers_ = std::move(local->headers);
  body_ = body ? std::move(*body) : std::move(local->body);
  method_ = first_method_;
  headers_ = first_headers_;

  std::weak_ptr<Exchange> weak = weak_from_this();
  deadline_ = deadlines_.Add(Clock::now() + timeout_, [weak] {
    if (auto self = weak.lock()) self->TimedOut();
  });
  SendHop();
}

void Exchange::TimedOut() {
  deadline_.reset();  // it has gone from the deadlines
  if (finished_) return;
  timed_out_ = true;
  if (dial_) dial_->Cancel();
  if (conn_) conn_->stream->Close();
}

void Exchange::Finish(tunnelResponse response) {
  if (finished_) return;
  finished_ = true;
  if (deadline_) deadlines_.Drop(*deadline_);
  deadline_.reset();
  if (dial_) dial_->Cancel();
  if (conn_) {
    conn_->stream->Close();
    conn_.reset();
  }
  Forwarder::Done done = std::move(done_);
  done(std::move(response));
}

void Exchange::SendHop() {
  if (timed_out_) return FailUnreachable(kAwaitingHeaders);
  if (url_.scheme != "http" && url_.scheme != "https") {
    return FailUnreachable("unsupported protocol scheme " + QuoteVisible(url_.scheme));
  }
  if (url_.host.empty()) return FailUnreachable("http: no Host in request URL");
  ++sent_;
  requested_gzip_ = HeaderValue(headers_, "Accept-Encoding").empty() &&
                    HeaderValue(headers_, "Range").empty() && method_ != "HEAD";
  write_error_.reset();
  conn_ = pool_.Take(url_.scheme + "://" + client::CanonicalAddr(url_));
  if (conn_) return WriteRequest();
  DialNew();
}

void Exchange::DialNew() {
  auto self = shared_from_this();
  std::string key = url_.scheme + "://" + client::CanonicalAddr(url_);
  dial_ = AsyncDial::Start(ioc_, url_, client::PlainProxyMode::kForward,
                           [self, key](client::TransportResult<client::Dialed> dialed) {
                             self->dial_.reset();
                             if (self->finished_) return;
                             if (self->timed_out_) return self->FailUnreachable(kAwaitingHeaders);
                             if (!dialed) return self->FailUnreachable(dialed.error().cause);
                             auto conn = std::make_unique<ConnectionPool::Conn>();
                             conn->key = key;
                             conn->stream = std::move(dialed->stream);
                             conn->via_forward_proxy = dialed->via_forward_proxy;
                             conn->proxy_authorization = std::move(dialed->proxy_authorization);
                             self->conn_ = std::move(conn);
                             self->WriteRequest();
                           });
}

std::string Exchange::RequestHead() const {
  std::string target = url_.RequestUri();
  if (conn_->via_forward_proxy) target = url_.scheme + "://" + url_.HostPort() + target;
  std::string head = method_ + " " + target + " HTTP/1.1\r\nHost: " + url_.HostPort() + "\r\n";
  std::string user_agent = "zori/" ZORI_VERSION;
  std::string fields;
  for (const auto& [key, value] : headers_) {
    // These describe the message itself and are ours to write.
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" ||
        key == "Trailer") {
      continue;
    }
    if (key == "User-Agent") {
      user_agent = value;
      continue;
    }
    if (key == "Accept-Encoding" && value.empty()) continue;
    fields += key + ": " + value + "\r\n";
  }
  if (!user_agent.empty()) head += "User-Agent: " + user_agent + "\r\n";
  size_t length = include_body_ ? body_.size() : 0;
  // An empty POST, PUT or PATCH still says so; GET and DELETE stay bare.
  if (length > 0 || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  head += fields;
  if (requested_gzip_) head += "Accept-Encoding: gzip\r\n";
  if (!conn_->proxy_authorization.empty() && conn_->via_forward_proxy) {
    head += "Proxy-Authorization: " + conn_->proxy_authorization + "\r\n";
  }
  head += "\r\n";
  return head;
}

void Exchange::WriteRequest() {
  head_ = RequestHead();
  std::vector<asio::const_buffer> buffers{asio::buffer(head_)};
  if (include_body_ && !body_.empty()) buffers.push_back(asio::buffer(body_));
  auto self = shared_from_this();
  asio::async_write(*conn_->stream, buffers, [self](const error_code& ec, size_t) {
    if (self->finished_) return;
    if (self->timed_out_) return self->FailUnreachable(kAwaitingHeaders);
    if (ec) {
      if (self->CanRetry()) return self->Retry();
      // The service may have answered before taking the whole body; its
      // answer is worth more than our write error.
      self->write_error_ = self->conn_->stream->SocketErrorText("write", ec);
    }
    self->ReadHead();
  });
}

void Exchange::ReadHead() {
  parser_.emplace();
  // The whole answer is held in memory before it goes back up the
  // tunnel, so it stops at the same cap as the API client's.
  parser_->body_limit(client::kMaxBufferedBody);
  if (method_ == "HEAD") parser_->skip(true);
  head_scanned_ = 0;
  head_eof_ = false;
  PumpHead();
}

// The head is gathered here and parsed whole, so that the bare-LF lines and
// reason-less status lines of small local servers are read too.
void Exchange::PumpHead() {
  client::HeadStep step =
      client::FeedHead(buffer_, *parser_, head_scanned_, kHeaderLimit, head_eof_);
  if (step.kind != client::HeadStep::Kind::kNeedMore) return HeadRead(step);
  auto self = shared_from_this();
  conn_->stream->async_read_some(
      buffer_.prepare(client::kHeadReadSize), [self](const error_code& ec, size_t n) {
        if (self->finished_) return;
        if (self->timed_out_) return self->FailUnreachable(kAwaitingHeaders);
        self->buffer_.commit(n);
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
          self->head_eof_ = true;
        } else if (ec) {
          return self->HeadRead({client::HeadStep::Kind::kError, ec});
        }
        self->PumpHead();
      });
}

std::string Exchange::HeadErrorText(const client::HeadStep& step) const {
  if (step.kind == client::HeadStep::Kind::kLineTooLong) {
    return "server response header line exceeded " + std::to_string(client::kMaxHeaderLine) +
           " bytes; aborted";
  }
  const error_code& ec = step.ec;
  if (ec == http::error::end_of_stream) return "EOF";
  if (ec == http::error::partial_message) return "unexpected EOF";
  if (ec == http::error::header_limit) {
    return "server response headers exceeded " + std::to_string(kHeaderLimit) + " bytes; aborted";
  }
  if (ec.category() == boost::system::system_category()) {
    return conn_->stream->SocketErrorText("read", ec);
  }
  return "malformed HTTP response: " + ec.message();
}

bool Exchange::CanRetry() const {
  return !retried_ && conn_ && conn_->reused && !timed_out_ && Replayable(method_, headers_);
}

// A kept-alive connection the service had already given up on: the request
// goes again over a fresh one.
void Exchange::Retry() {
  retried_ = true;
  conn_->stream->Close();
  conn_.reset();
  buffer_.clear();
  write_error_.reset();
  DialNew();
}

void Exchange::HeadRead(const client::HeadStep& step) {
  if (finished_) return;
  if (timed_out_) return FailUnreachable(kAwaitingHeaders);
  if (step.kind != client::HeadStep::Kind::kDone) {
    bool nothing_read = !parser_->got_some() && buffer_.size() == 0;
    if (nothing_read && CanRetry()) return Retry();
    return FailUnreachable(write_error_ ? *write_error_ : HeadErrorText(step));
  }
  int status = static_cast<int>(parser_->get().result_int());
  // Interim answers (100 Continue, 103 Early Hints) precede the real one.
  if (status >= 100 && status < 200 && status != 101) return ReadHead();

  std::string location(parser_->get()[http::field::location]);
  if (!client::IsRedirect(status) || location.empty()) return ReadBody(false);
  ReadBody(true);
}

void Exchange::ReadBody(bool redirecting) {
  if (parser_->is_done()) return BodyRead({}, redirecting);
  auto self = shared_from_this();
  http::async_read(
      *conn_->stream, buffer_, *parser_,
      [self, redirecting](const error_code& ec, size_t) { self->BodyRead(ec, redirecting); });
}

void Exchange::BodyRead(const error_code& read_ec, bool redirecting) {
  if (finished_) return;
  error_code ec = read_ec;
  // A TLS peer that just drops the connection ends a body that runs to the
  // end of the stream as surely as a clean close would.
  if (ec == asio::ssl::error::stream_truncated) parser_->put_eof(ec);
  if (timed_out_) {
    return redirecting ? FailUnreachable(kAwaitingHeaders) : FailRead(kReadingBody);
  }
  int status = static_cast<int>(parser_->get().result_int());
  if (ec) {
    std::string cause = ec == http::error::partial_message ? "unexpected EOF"
                        : ec.category() == boost::system::system_category()
                            ? conn_->stream->SocketErrorText("read", ec)
                            : ec.message();
    Release(false);
    // What is left of a redirect's body is of no interest.
    if (redirecting) return FollowRedirect();
    return FailRead(cause);
  }
  bool reusable = parser_->keep_alive() && status != 101 && buffer_.size() == 0 && !write_error_ &&
                  !EqualFoldAscii(HeaderValue(headers_, "Connection"), "close");
  Release(reusable);
  if (redirecting) return FollowRedirect();
  Respond();
}

void Exchange::Release(bool reusable) {
  if (!conn_) return;
  if (reusable) {
    pool_.Put(std::move(conn_));
  } else {
    conn_->stream->Close();
    conn_.reset();
  }
  buffer_.clear();
}

void Exchange::FollowRedirect() {
  int status = static_cast<int>(parser_->get().result_int());
  std::string location(parser_->get()[http::field::location]);
  auto next = client::ResolveReference(url_, location);
  if (!next) {
    return FailUnreachable("failed to parse Location header " + QuoteVisible(location) + ": " +
                           next.error().message);
  }
  // Each hop sent so far has answered with a redirect.
  if (sent_ > kMaxLocalRedirects) {
    Finish(errResponse(id_, 502,
                       "Local service unreachable: " + client::ErrorOp(first_method_) + " " +
                           QuoteVisible(location) + ": stopped after " +
                           std::to_string(kMaxLocalRedirects) + " redirects"));
    return;
  }
  auto redirected =
      client::FollowRedirect(status, method_, include_body_, url_, *next, first_headers_);
  if (!redirected) return FailUnreachable(redirected.error().message);
  method_ = std::move(redirected->method);
  include_body_ = redirected->include_body;
  client::Headers headers = std::move(redirected->headers);
  std::string referer = client::ReferrerFor(url_, *next);
  std::erase_if(headers, [&](const auto& h) { return h.first == "Referer" && !referer.empty(); });
  if (!referer.empty()) {
    headers.emplace_back("Referer", referer);
    std::sort(headers.begin(), headers.end());
  }
  headers_ = std::move(headers);
  url_ = std::move(*next);
  url_.raw_query = EscapeBlanks(url_.raw_query);
  parser_.reset();
  SendHop();
}

void Exchange::Respond() {
  auto& message = parser_->get();
  tunnelResponse response;
  response.ID = id_;
  response.Status = static_cast<int>(message.result_int());
  bool chunked = false;
  for (const auto& field : message) {
    std::string key = CanonicalHeaderKey(field.name_string());
    // Framing belongs to the hop, not to the answer.
    if (key == "Transfer-Encoding") {
      chunked = true;
      continue;
    }
    if (key == "Trailer") continue;
    response.Headers.emplace(std::move(key), std::string(field.value()));
  }
  if (chunked) response.Headers.erase("Content-Length");
  std::string body = std::move(message.body());
  bool has_body = method_ != "HEAD" && response.Status != 204 && response.Status != 304 &&
                  !(parser_->content_length() && *parser_->content_length() == 0);
  auto encoding = response.Headers.find("Content-Encoding");
  if (requested_gzip_ && has_body && encoding != response.Headers.end() &&
      EqualFoldAscii(encoding->second, "gzip")) {
    auto plain = Gunzip(body, client::kMaxBufferedBody);
    if (!plain) return FailRead(plain.error().message);
    body = std::move(*plain);
    response.Headers.erase("Content-Encoding");
    response.Headers.erase("Content-Length");
  }
  response.raw = std::move(body);
  Finish(std::move(response));
}

// Whether the peer has closed (or, against the protocol, spoken on) an idle
// connection; either way it cannot carry another request.
bool LooksDead(client::Stream& stream) {
  char byte;
  ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  return true;
}

}  // namespace

Expected<LocalRequest> BuildLocalRequest(const tunnelRequest& req,
                                         const std::string& redirectAddress) {
  // Outside input decides the path: it may only ever extend the redirect
  // address, never name another host ("@evil.example/") or port.
  if (!req.Path.empty() && req.Path[0] != '/') {
    return Fail("relayed path " + QuoteVisible(req.Path) + " does not begin with \"/\"");
  }
  LocalRequest out;
  std::string target = "http://" + redirectAddress + req.Path;
  if (!req.Query.empty()) target += "?" + req.Query;
  if (!req.Body.empty()) {
    // A body that is not Base64 is sent as no body, not refused.
    if (auto decoded = Base64Decode(req.Body, Base64Reading::kTolerant))
      out.body = std::move(*decoded);
  }
  out.method = req.Method.empty() ? "GET" : req.Method;
  if (!IsHeaderToken(out.method)) {
    return Fail("invalid method " + QuoteVisible(out.method));
  }
  ZORI_TRY_ASSIGN(auto url, client::ParseUrl(target));
  out.url = std::move(url);
  out.url.raw_query = EscapeBlanks(out.url.raw_query);
  std::string_view authority = AuthorityOf(redirectAddress);
  if (!out.url.user_info.empty() || out.url.HostPort() != authority) {
    return Fail("target " + QuoteVisible(client::RedactedString(out.url)) +
                " is not on the redirect address " + QuoteVisible(redirectAddress));
  }
  std::map<std::string, std::string> canonical;
  for (const auto& [name, value] : req.Headers) {
    // Checked here so that no relayed header can add lines of its own.
    if (!IsHeaderToken(name)) {
      return Fail("invalid header field name " + QuoteVisible(name));
    }
    if (!ValidHeaderValue(value)) {
      return Fail("invalid header field value for " + QuoteVisible(name));
    }
    canonical[CanonicalHeaderKey(name)] = value;
  }
  out.headers.assign(canonical.begin(), canonical.end());
  return out;
}

std::unique_ptr<ConnectionPool::Conn> ConnectionPool::Take(const std::string& key) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  auto now = Clock::now();
  while (!list.empty()) {
    std::unique_ptr<Conn> conn = std::move(list.back());
    list.pop_back();
    if (now - conn->idle_since > kMaxIdleTime || LooksDead(*conn->stream)) {
      conn->stream->Close();
      continue;
    }
    conn->reused = true;
    if (list.empty()) idle_.erase(it);
    return conn;
  }
  idle_.erase(it);
  return nullptr;
}

void ConnectionPool::Put(std::unique_ptr<Conn> conn) {
  auto& list = idle_[conn->key];
  if (list.size() >= kMaxIdlePerKey) {
    conn->stream->Close();
    return;
  }
  conn->idle_since = Clock::now();
  list.push_back(std::move(conn));
}

Deadlines::Deadlines(asio::io_context& ioc) : timer_(ioc) {}

Deadlines::Ticket Deadlines::Add(Clock::time_point at, std::function<void()> expire) {
  // Behind the last that ends no later: at the end, as a rule.
  auto place = entries_.end();
  while (place != entries_.begin() && std::prev(place)->at > at) --place;
  auto ticket = entries_.insert(place, Entry{at, std::move(expire)});
  // A timer set for an earlier time (perhaps for one since dropped) will
  // come round to this one.
  if (!armed_ || at < timer_.expiry()) Arm();
  return ticket;
}

// A dropped first entry leaves the timer set for it: it fires early once
// and is set again for the next.
void Deadlines::Drop(Ticket ticket) { entries_.erase(ticket); }

void Deadlines::Arm() {
  armed_ = true;
  timer_.expires_at(entries_.front().at);
  timer_.async_wait([this](const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    Fired();
  });
}

void Deadlines::Fired() {
  armed_ = false;
  auto now = Clock::now();
  // Each is taken off before it runs: what it does may add or drop others.
  while (!entries_.empty() && entries_.front().at <= now) {
    auto expire = std::move(entries_.front().expire);
    entries_.pop_front();
    expire();
  }
  if (!entries_.empty() && !armed_) Arm();
}

Forwarder::Forwarder(asio::io_context& ioc, std::chrono::milliseconds timeout)
    : ioc_(ioc), timeout_(timeout), deadlines_(ioc) {}

void Forwarder::forwardRequest(tunnelRequest req, const std::string& redirectAddress, Done done) {
  auto exchange = std::make_shared<Exchange>(ioc_, pool_, deadlines_, timeout_, std::move(done));
  exchange->Start(std::move(req), redirectAddress, std::nullopt);
}

void Forwarder::forwardRequest(tunnelRequest req, std::string body,
                               const std::string& redirectAddress, Done done) {
  auto exchange = std::make_shared<Exchange>(ioc_, pool_, deadlines_, timeout_, std::move(done));
  exchange->Start(std::move(req), redirectAddress, std::move(body));
}

}  // namespace zori::tunnel
