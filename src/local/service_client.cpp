/*
 * Runs one HTTP request against a service as a chain of asynchronous steps: resolve, connect,
 * write, read the head, read the body, each handler starting the next. A failed step leaves the
 * chain through FinishWithError, and both outcomes meet in Finish, which closes the socket and
 * hands over the result. A timer runs beside the chain and ends it by breaking whichever step is
 * pending. The handlers share the object's state without a lock, so the executor must not run two
 * of them at the same time.
 */
#include "local/service_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <memory>
#include <optional>

#include "local/tunnel_hub.h"

namespace zori::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// What a service's answer head may hold, as this server's own requests.
constexpr uint32_t kAnswerHeaderLimit = 64 * 1024;

// Nothing owns an exchange but its own pending handlers: each one holds a shared pointer, and the
// object goes when the last has run. It must therefore be created by make_shared, or
// shared_from_this in Start fails.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::any_io_executor executor, ServiceAddress address, ServiceRequest request,
           std::function<void(Result<ServiceAnswer>)> done)
      : resolver_(executor),
        stream_(executor),
        deadline_(executor),
        address_(std::move(address)),
        request_(std::move(request)),
        done_(std::move(done)) {}

  void Start() {
    deadline_.expires_after(request_.timeout);
    // Finish cancels this timer, which completes the wait with an error; there is nothing left to
    // stop then.
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // The cancel and close below make the pending step fail with an ordinary error. This flag
      // lets FinishWithError tell that from a failure of the service itself.
      self->timed_out_ = true;
      self->resolver_.cancel();
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
    resolver_.async_resolve(address_.host, std::to_string(address_.port),
                            beast::bind_front_handler(&Exchange::OnResolve, shared_from_this()));
  }

 private:
  void OnResolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return FinishWithError("resolve", ec);
    stream_.async_connect(results,
                          beast::bind_front_handler(&Exchange::OnConnect, shared_from_this()));
  }

  void OnConnect(beast::error_code ec, const tcp::endpoint&) {
    if (ec) return FinishWithError("connect", ec);
    out_.version(11);
    out_.method_string(request_.method);
    out_.target(request_.target);
    // insert keeps repeated names as separate fields. Host is set afterwards, so it replaces a
    // Host that the caller passed along.
    for (const auto& [name, value] : request_.headers) out_.insert(name, value);
    out_.set(http::field::host, address_.Text());
    out_.keep_alive(false);
    out_.body() =
        http::span_body<const char>::value_type(request_.body.data(), request_.body.size());
    // A body-less GET says nothing of a length; anything else says its own.
    if (!request_.body.empty() || (request_.method != "GET" && request_.method != "HEAD")) {
      out_.prepare_payload();
    }
    http::async_write(stream_, out_,
                      beast::bind_front_handler(&Exchange::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return FinishWithError("send", ec);
    parser_.emplace();
    parser_->header_limit(kAnswerHeaderLimit);
    parser_->body_limit(request_.answer_limit);
    // The answer to HEAD says a length but carries no body.
    if (request_.method == "HEAD") parser_->skip(true);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Exchange::OnHead, shared_from_this()));
  }

  // A length over the limit is judged from the head, before any of the
  // body is read; a body without a length is held to the limit as it comes.
  void OnHead(beast::error_code ec, std::size_t) {
    if (ec) return FinishWithError("read the answer", ec);
    // The error goes to OnRead as if a read had failed, which keeps the choice between cutting and
    // refusing in one place. An answer that announces no length counts as 0 here and goes on.
    if (parser_->content_length().value_or(0) > request_.answer_limit) {
      return OnRead(http::error::body_limit, 0);
    }
    // An answer to HEAD, or one with status 204 or 304, is complete with its head, so there is no
    // body to wait for.
    if (parser_->is_done()) return OnRead({}, 0);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Exchange::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    bool cut = false;
    if (!ec && parser_->get().body().size() > request_.answer_limit) ec = http::error::body_limit;
    if (ec == http::error::body_limit && parser_->is_header_done() &&
        request_.overflow == ServiceRequest::Overflow::kCut) {
      cut = true;
      // The smaller of the two sizes is taken because resize would otherwise pad a shorter body
      // with zero bytes: 700 bytes under a limit of 1000 stay 700.
      parser_->get().body().resize(
          std::min<uint64_t>(parser_->get().body().size(), request_.answer_limit));
    } else if (ec == http::error::body_limit) {
      // The shift turns bytes into whole MiB: a limit of 33554432 reads as 32 MiB.
      return Finish(Refuse(502, "the answer of the service at " + address_.Text() +
                                    " is larger than " +
                                    std::to_string(request_.answer_limit >> 20) + " MiB"));
    } else if (ec) {
      return FinishWithError("read the answer", ec);
    }
    auto& message = parser_->get();
    ServiceAnswer answer;
    answer.status = static_cast<int>(message.result_int());
    HeaderList headers;
    for (const auto& field : message) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    answer.headers = EndToEndHeaders(headers);
    answer.body = std::move(message.body());
    answer.cut = cut;
    Finish(std::move(answer));
  }

  // The timeout is looked at first, since the error code then only tells of the closed socket.
  // `step` must be a verb phrase that fits after "cannot", as in "cannot connect the service at".
  void FinishWithError(std::string_view step, beast::error_code ec) {
    if (timed_out_) {
      return Finish(Refuse(504, "the service at " + address_.Text() + " did not answer within " +
                                    TimeoutText(request_.timeout)));
    }
    Finish(Refuse(502, "cannot " + std::string(step) + " the service at " + address_.Text() + ": " +
                           ec.message()));
  }

  void Finish(Result<ServiceAnswer> result) {
    // Without the cancel, the pending wait would keep the whole exchange, bodies included, alive
    // until the deadline.
    deadline_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    // Moving the callback out releases what it captured as soon as it returns, even while the
    // cancelled timer's handler still holds the exchange.
    if (auto done = std::move(done_)) done(std::move(result));
  }

  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  asio::steady_timer deadline_;
  ServiceAddress address_;
  ServiceRequest request_;
  std::function<void(Result<ServiceAnswer>)> done_;
  // Points into request_.body, which lives as long as the exchange.
  http::request<http::span_body<const char>> out_;
  beast::flat_buffer buffer_;
  // Empty until OnWrite; a parser serves a single message, and its limits must be set before the
  // first read.
  std::optional<http::response_parser<http::string_body>> parser_;
  bool timed_out_ = false;
};

}  // namespace

// Seconds are used only when nothing is lost: 30000 gives "30 s", 1500 gives "1500 ms".
std::string TimeoutText(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 != 0) return std::to_string(timeout.count()) + " ms";
  return std::to_string(timeout.count() / 1000) + " s";
}

// Returns at once, and `done` is not called from within this call. The address is copied and the
// request moved in, so the caller need not keep either.
void ExchangeWithService(asio::any_io_executor executor, const ServiceAddress& address,
                         ServiceRequest request, std::function<void(Result<ServiceAnswer>)> done) {
  std::make_shared<Exchange>(std::move(executor), address, std::move(request), std::move(done))
      ->Start();
}

}  // namespace zori::local
