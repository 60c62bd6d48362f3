/*
 * Opens a connection to a target URL, directly or through an HTTP proxy taken from the
 * environment, and adds TLS for https and wss. A dial goes from Begin, through name lookup if
 * needed, to ConnectNext and Connected, then to ProxyConnect and Secure where the route calls for
 * them. Every outcome passes through Finish, which calls the callback at most once. Pending
 * handlers hold a shared pointer that keeps the dial alive. Handlers and Cancel share its state
 * without a lock, so they must not run at the same time.
 */
#include "tunnel/net.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "base/os.h"
#include "base/quote.h"

namespace zori::tunnel {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A port as digits within range; anything else is refused before dialling.
std::optional<uint16_t> ParsePort(const std::string& text) {
  // The length limit keeps the sum at 99999 or less, so it cannot overflow; it also refuses padded
  // forms such as "000080". "70000" passes here and fails the range check below, while "0" is
  // accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned long port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

std::string NetErrorText(const error_code& ec) {
  // Codes of other categories, such as the resolver's or Beast's, are not errno values and must
  // supply their own text.
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// Beast finds this and teardown by argument-dependent lookup when a WebSocket stream runs over a
// StreamRef, so their names and signatures must stay as Beast expects.
void beast_close_socket(StreamRef& s) { s.get().Close(); }

void teardown(boost::beast::role_type, StreamRef& s, error_code& ec) {
  s.get().Close();
  ec = {};
}

AsyncDial::AsyncDial(asio::io_context& ioc, client::Url target, client::PlainProxyMode mode,
                     Done done)
    : ioc_(ioc), target_(std::move(target)), mode_(mode), done_(std::move(done)), resolver_(ioc) {}

std::shared_ptr<AsyncDial> AsyncDial::Start(asio::io_context& ioc, const client::Url& target,
                                            client::PlainProxyMode mode, Done done) {
  // The caller may drop the returned pointer, since the posted handler holds its own; it is needed
  // just to call Cancel.
  auto dial = std::make_shared<AsyncDial>(ioc, target, mode, std::move(done));
  // Started from the loop so that `done` never runs inside the caller.
  asio::post(ioc, [dial] { dial->Begin(); });
  return dial;
}

// Does not call the callback itself. It sets the flag and aborts what is pending; the handler that
// then runs sees the flag and goes to Finish. After Finish it does nothing, so a stream already
// handed over is not closed.
void AsyncDial::Cancel() {
  if (finished_) return;
  cancelled_ = true;
  resolver_.cancel();
  if (dialed_.stream) dialed_.stream->Close();
}

// Cancellation outranks the result: callers that see the flag pass an empty success, and it is
// reported as a timeout. On success the stream's ownership moves to the callback; on the other
// paths it is closed first.
void AsyncDial::Finish(client::TransportResult<void> result) {
  if (finished_) return;
  finished_ = true;
  // Moved to a local so that the dial no longer holds the callback's captures once it has run.
  Done done = std::move(done_);
  if (cancelled_) {
    if (dialed_.stream) dialed_.stream->Close();
    done(client::TransportTimeout());
  } else if (!result) {
    if (dialed_.stream) dialed_.stream->Close();
    done(zori::unexpected(result.error()));
  } else {
    done(std::move(dialed_));
  }
}

void AsyncDial::Begin() {
  if (cancelled_) return Finish({});
  auto proxy = client::ProxyFromEnvironment(target_);
  if (!proxy) return Finish(client::TransportFail(proxy.error().message));
  proxy_ = *proxy;
  // With a proxy, it is the proxy's host that is resolved and dialled here; the target's name is
  // passed on in CONNECT or left to the caller.
  const client::Url& via = proxy_ ? *proxy_ : target_;
  if (proxy_ && proxy_->scheme != "http") {
    return Finish(client::TransportFail("proxyconnect tcp: unsupported proxy scheme " +
                                        QuoteVisible(proxy_->scheme)));
  }
  host_ = via.host;
  port_ = via.PortOrDefault();
  auto port = ParsePort(port_);
  if (!port) return Finish(client::TransportFail("dial tcp: address " + port_ + ": invalid port"));
  error_code ec;
  // A literal address skips the lookup and becomes the sole endpoint.
  auto address = asio::ip::make_address(host_, ec);
  if (!ec) {
    endpoints_.emplace_back(address, *port);
    return ConnectNext();
  }
  auto self = shared_from_this();
  resolver_.async_resolve(host_, port_, tcp::resolver::numeric_service,
                          [self](const error_code& ec, const tcp::resolver::results_type& r) {
                            self->Resolved(ec, r);
                          });
}

void AsyncDial::Resolved(const error_code& ec, const tcp::resolver::results_type& results) {
  if (cancelled_) return Finish({});
  std::string prefix = "dial tcp: lookup " + host_ + ": ";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return Finish(client::TransportFail(prefix + "no such host"));
  }
  if (ec) return Finish(client::TransportFail(prefix + NetErrorText(ec)));
  for (const auto& entry : results) endpoints_.push_back(entry.endpoint());
  // Without this check ConnectNext would fail with an empty error text, as no attempt had set one.
  if (endpoints_.empty()) return Finish(client::TransportFail(prefix + "no such host"));
  ConnectNext();
}

// Each address in turn; the last failure is the one reported.
void AsyncDial::ConnectNext() {
  if (cancelled_) return Finish({});
  // With two addresses that both refuse, the index goes 0, 1, 2; at 2 the list is used up and the
  // second address's error is reported.
  if (next_endpoint_ >= endpoints_.size()) {
    std::string cause = last_error_;
    if (proxy_) cause = "proxyconnect tcp: " + cause;
    return Finish(client::TransportFail(cause));
  }
  tcp::endpoint ep = endpoints_[next_endpoint_++];
  // Each attempt gets a fresh stream, and a failed one is dropped before the next address is
  // tried.
  dialed_.stream = std::make_unique<client::Stream>(ioc_);
  auto self = shared_from_this();
  dialed_.stream->socket().async_connect(ep, [self, ep](const error_code& ec) {
    if (self->cancelled_) return self->Finish({});
    if (ec) {
      self->last_error_ = "dial tcp " + client::EndpointText(ep) + ": connect: " + NetErrorText(ec);
      self->dialed_.stream.reset();
      return self->ConnectNext();
    }
    error_code ignored;
    // Turns off Nagle's algorithm so small writes are not held back. A failure costs latency at
    // most, so it is ignored.
    self->dialed_.stream->socket().set_option(tcp::no_delay(true), ignored);
    self->Connected();
  });
}

void AsyncDial::Connected() {
  bool tls_target = target_.scheme == "https" || target_.scheme == "wss";
  if (proxy_) {
    dialed_.proxy_authorization = client::ProxyAuthorization(*proxy_);
    // A plain target in kForward mode needs no tunnel: the flag and the credentials go to the
    // caller, whose requests then pass through the proxy. Other proxied targets, TLS ones
    // included, use CONNECT.
    if (!tls_target && mode_ == client::PlainProxyMode::kForward) {
      dialed_.via_forward_proxy = true;
      return Finish({});
    }
    return ProxyConnect();
  }
  if (tls_target) return Secure();
  Finish({});
}

// Asks the proxy for a tunnel to the target; a 2xx answer leaves the
// stream speaking to the target itself.
void AsyncDial::ProxyConnect() {
  std::string addr = client::CanonicalAddr(target_);
  // Kept in a member because asio::buffer refers to the bytes without copying them, and they must
  // outlive the write.
  connect_request_ = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr +
                     "\r\nUser-Agent: zori/" ZORI_VERSION "\r\n";
  if (!dialed_.proxy_authorization.empty()) {
    connect_request_ += "Proxy-Authorization: " + dialed_.proxy_authorization + "\r\n";
  }
  connect_request_ += "\r\n";
  auto self = shared_from_this();
  asio::async_write(
      *dialed_.stream, asio::buffer(connect_request_), [self](const error_code& ec, size_t) {
        if (self->cancelled_) return self->Finish({});
        if (ec) {
          return self->Finish(
              client::TransportFail(self->dialed_.stream->SocketErrorText("write", ec)));
        }
        self->connect_parser_.emplace();
        // Tells the parser to expect no body, because what follows a successful CONNECT header
        // belongs to the tunnel.
        self->connect_parser_->skip(true);
        http::async_read_header(
            *self->dialed_.stream, self->connect_buffer_, *self->connect_parser_,
            [self](const error_code& ec, size_t) {
              if (self->cancelled_) return self->Finish({});
              // This means the proxy closed before sending any of its answer; partial_message
              // below means it closed midway through the header.
              if (ec == http::error::end_of_stream) {
                return self->Finish(client::TransportFail("EOF"));
              }
              if (ec == http::error::partial_message) {
                return self->Finish(client::TransportFail("unexpected EOF"));
              }
              if (ec) {
                return self->Finish(
                    client::TransportFail(self->dialed_.stream->SocketErrorText("read", ec)));
              }
              const auto& res = self->connect_parser_->get();
              int status = static_cast<int>(res.result_int());
              // A 407 is reported by its reason phrase, or as "407" when the proxy sent none.
              if (status < 200 || status > 299) {
                std::string reason(res.reason());
                return self->Finish(
                    client::TransportFail(reason.empty() ? std::to_string(status) : reason));
              }
              // The proxy has used the credentials; cleared so that the caller does not send them
              // on to the target.
              self->dialed_.proxy_authorization.clear();
              bool tls = self->target_.scheme == "https" || self->target_.scheme == "wss";
              if (tls) return self->Secure();
              self->Finish({});
            });
      });
}

void AsyncDial::Secure() {
  auto self = shared_from_this();
  // Uses the target's host, not host_, which names the proxy when there is one.
  client::AsyncStartTls(*dialed_.stream, target_.host,
                        [self](client::TransportResult<void> result) {
                          if (self->cancelled_) return self->Finish({});
                          self->Finish(std::move(result));
                        });
}

}  // namespace zori::tunnel
