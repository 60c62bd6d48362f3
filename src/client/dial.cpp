// Dialling: lookup, connect (every address in turn), the environment's
// proxy and, for TLS targets, the handshake.

#include "client/dial.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/base64.h"
#include "base/os.h"
#include "base/quote.h"
#include "client/http_internal.h"

namespace zori::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// System errors are worded by ErrnoText; errors of other categories bring their own message.
std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return ErrnoText(ec.value());
  return ec.message();
}

// getaddrinfo cannot be cancelled, so it runs on a thread of its own that
// may outlive the call when the deadline passes first; the shared state
// keeps what it writes alive.
struct Lookup {
  // Guards the fields below, which the lookup thread writes and Resolve reads.
  std::mutex mutex;
  std::condition_variable cv;
  // Tells a finished lookup from a spurious wake-up of the waiter.
  bool done = false;
  int rc = 0;
  // Has a meaning only when `rc` is EAI_SYSTEM.
  int sys_errno = 0;
  std::vector<tcp::endpoint> endpoints;
};

void RunLookup(Lookup& lookup, const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  // Copied at once, since later calls can change errno.
  int sys_errno = errno;
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* ai = list; rc == 0 && ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint ep;
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      // Set after the copy, which overwrites the whole socket address. The lookup was made without
      // a service, so the port in it is not the wanted one.
      ep.port(port);
      endpoints.push_back(ep);
    }
  }
  if (list != nullptr) freeaddrinfo(list);
  // Locked only once the slow lookup is over. A waiter needs the mutex back to return from a
  // timeout, so holding it during getaddrinfo would defeat the deadline.
  std::lock_guard lock(lookup.mutex);
  lookup.rc = rc;
  lookup.sys_errno = sys_errno;
  lookup.endpoints = std::move(endpoints);
  lookup.done = true;
  lookup.cv.notify_all();
}

TransportResult<std::vector<tcp::endpoint>> Resolve(const std::string& host,
                                                    const std::string& port_text,
                                                    Deadline deadline) {
  unsigned long port = port_text.empty() || port_text.size() > 5 ? 65536 : 0;
  // In a text of up to five characters, a non-digit sets 65536 and later digits can only raise it:
  // "8x0" goes 8, 65536, 655360 and is refused below.
  for (char c : port_text) port = c >= '0' && c <= '9' ? port * 10 + (c - '0') : 65536;
  if (port > 65535) return TransportFail("dial tcp: address " + port_text + ": invalid port");
  error_code ec;
  // A literal IP address needs no lookup and no thread.
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return std::vector{tcp::endpoint(address, static_cast<uint16_t>(port))};

  auto lookup = std::make_shared<Lookup>();
  try {
    // Everything is captured by value, as the thread may still be running after this call has
    // returned and its arguments are gone.
    std::thread([lookup, host, port] {
      RunLookup(*lookup, host, static_cast<uint16_t>(port));
    }).detach();
  } catch (const std::system_error&) {
    // When no thread can be started, the lookup runs here and blocks until getaddrinfo returns.
    // `done` is then already set, so the wait below ends at once.
    RunLookup(*lookup, host, static_cast<uint16_t>(port));
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return TransportTimeout();
  }
  std::string prefix = "dial tcp: lookup " + host + ": ";
  switch (lookup->rc) {
    case 0:
      break;
    case EAI_NONAME:
#ifdef EAI_NODATA
    // The name exists but has no address, which is reported like an unknown name.
    case EAI_NODATA:
#endif
      return TransportFail(prefix + "no such host");
    case EAI_SYSTEM:
      return TransportFail(prefix + ErrnoText(lookup->sys_errno));
    default:
      return TransportFail(prefix + gai_strerror(lookup->rc));
  }
  // The lookup succeeded, but no entry was IPv4 or IPv6.
  if (lookup->endpoints.empty()) return TransportFail(prefix + "no such host");
  // Moving out of the shared state is fine here: the lock is held, and the thread writes nothing
  // more once `done` is set.
  return std::move(lookup->endpoints);
}

// Tries each address in order, as a plain client would, and reports the
// last failure when none answers.
TransportResult<std::unique_ptr<Stream>> Connect(asio::io_context& ioc, const std::string& host,
                                                 const std::string& port, Deadline deadline) {
  ZORI_TRY_ASSIGN(auto endpoints, Resolve(host, port, deadline));
  std::string last_error;
  for (const auto& ep : endpoints) {
    // Each address gets a fresh stream, so a failed attempt leaves no socket state behind for the
    // next.
    auto stream = std::make_unique<Stream>(ioc);
    auto result = RunWithDeadline(ioc, deadline, *stream, [&](DoneFn done) {
      stream->socket().async_connect(ep, [done](const error_code& ec) { done(ec); });
    });
    // One deadline covers all the addresses, so once it passes there is no time left for the rest.
    if (!result) return TransportTimeout();
    if (!*result) {
      // The connection works without this option, so failing to set it is ignored.
      error_code ignored;
      stream->socket().set_option(tcp::no_delay(true), ignored);
      return stream;
    }
    last_error = "dial tcp " + EndpointText(ep) + ": connect: " + ErrorText(*result);
  }
  // Resolve does not return an empty list, so at least one attempt has set the text.
  return TransportFail(last_error);
}

// Asks the proxy for a tunnel to the target; a 2xx answer leaves the
// stream speaking to the target itself.
TransportResult<void> ProxyConnect(asio::io_context& ioc, Stream& stream, const Url& target,
                                   const std::string& authorization, Deadline deadline) {
  std::string addr = CanonicalAddr(target);
  // The write below refers to this string without copying it. That works because RunWithDeadline
  // returns only after the operation's handler has run.
  std::string request = "CONNECT " + addr + " HTTP/1.1\r\nHost: " + addr +
                        "\r\nUser-Agent: zori/" ZORI_VERSION "\r\n";
  if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
  request += "\r\n";
  auto wrote = RunWithDeadline(ioc, deadline, stream, [&](DoneFn done) {
    asio::async_write(stream, asio::buffer(request),
                      [done](const error_code& ec, size_t) { done(ec); });
  });
  // An empty optional means the deadline passed; otherwise the code inside says how the write
  // went.
  if (!wrote) return TransportTimeout();
  if (*wrote) return TransportFail(stream.SocketErrorText("write", *wrote));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body to wait for
  auto read = RunWithDeadline(ioc, deadline, stream, [&](DoneFn done) {
    http::async_read_header(stream, buffer, parser,
                            [done](const error_code& ec, size_t) { done(ec); });
  });
  if (!read) return TransportTimeout();
  // The proxy closed the connection before sending any of its answer; in the next case it closed
  // partway through the header.
  if (*read == http::error::end_of_stream) return TransportFail("EOF");
  if (*read == http::error::partial_message) return TransportFail("unexpected EOF");
  if (*read) return TransportFail(stream.SocketErrorText("read", *read));
  int status = static_cast<int>(parser.get().result_int());
  if (status < 200 || status > 299) {
    std::string reason(parser.get().reason());
    // An answer with no reason phrase is reported by its number, such as "407".
    return TransportFail(reason.empty() ? std::to_string(status) : reason);
  }
  return {};
}

}  // namespace

Stream::~Stream() = default;

// Closing also aborts operations pending on the socket, which RunWithDeadline uses to end one that
// is late.
void Stream::Close() {
  error_code ignored;
  socket_.close(ignored);
}

std::string Stream::SocketErrorText(std::string_view op, const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  error_code e1, e2;
  auto local = socket_.local_endpoint(e1);
  auto remote = socket_.remote_endpoint(e2);
  std::string out(op);
  // The addresses are added only when both can be read, which fails on a socket that is closed or
  // not connected.
  if (!e1 && !e2) out += " tcp " + EndpointText(local) + "->" + EndpointText(remote);
  return out + ": " + std::string(op) + ": " + ErrnoText(ec.value());
}

// Runs one asynchronous operation to its end and returns its error code, or nothing if the
// deadline came first. It returns once the context has no work left, so the handlers can refer to
// locals of this frame. The context must therefore carry no other pending work, and `start` must
// have `done` called when its operation ends.
std::optional<error_code> RunWithDeadline(asio::io_context& ioc, Deadline deadline, Stream& stream,
                                          const std::function<void(DoneFn)>& start) {
  bool finished = false;
  bool timed_out = false;
  error_code result;
  asio::steady_timer timer(ioc);
  timer.expires_at(deadline);
  timer.async_wait([&](const error_code& ec) {
    // `ec` is set when the timer was cancelled. `finished` covers a timer that had already expired
    // when the operation ended: cancelling cannot take back a handler that is already queued.
    if (ec || finished) return;
    timed_out = true;
    // Makes the pending operation fail, so that run() can come to an end.
    stream.Close();
  });
  start([&](const error_code& ec) {
    finished = true;
    result = ec;
    // Otherwise run() would go on waiting until the deadline.
    timer.cancel();
  });
  // A context that has run out of work stays stopped, and without this a second run() would return
  // at once.
  ioc.restart();
  try {
    ioc.run();
  } catch (const std::exception& e) {
    // A library handler threw (out of memory, most likely): the operation
    // is abandoned and its handlers drained, so nothing runs later with
    // this frame's state gone, and the caller sees an error.
    stream.Close();
    // Lets the drain below finish without waiting for the deadline.
    timer.cancel();
    // A throw leaves the remaining handlers queued, so run() is repeated until it returns
    // normally.
    for (;;) {
      try {
        ioc.restart();
        ioc.run();
        break;
      } catch (const std::exception&) {
      }
    }
    bool no_memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    return make_error_code(no_memory ? boost::system::errc::not_enough_memory
                                     : boost::system::errc::protocol_error);
  }
  // Checked before `result`, which after a timeout holds just the error caused by closing the
  // stream.
  if (timed_out) return std::nullopt;
  return result;
}

TransportResult<Dialed> Dial(asio::io_context& ioc, const Url& target, Deadline deadline,
                             PlainProxyMode mode) {
  auto proxy = ProxyFromEnvironment(target);
  if (!proxy) return TransportFail(proxy.error().message);
  bool tls_target = target.scheme == "https" || target.scheme == "wss";
  Dialed dialed;
  // The outer result holds a failure to read the proxy settings; the optional inside it is empty
  // when no proxy applies to this target.
  if (!*proxy) {
    ZORI_TRY_ASSIGN(auto stream, Connect(ioc, target.host, target.PortOrDefault(), deadline));
    dialed.stream = std::move(stream);
  } else {
    const Url& via = **proxy;
    // The connection to the proxy itself is plain, so other proxy schemes are refused before
    // anything is dialled.
    if (via.scheme != "http") {
      return TransportFail("proxyconnect tcp: unsupported proxy scheme " +
                           QuoteVisible(via.scheme));
    }
    auto stream = Connect(ioc, via.host, via.PortOrDefault(), deadline);
    if (!stream) {
      // Passed on as it is, so that the caller still sees a timeout; other failures get the proxy
      // prefix.
      if (stream.error().timeout) return zori::unexpected(stream.error());
      return TransportFail("proxyconnect tcp: " + stream.error().cause);
    }
    dialed.stream = std::move(*stream);
    dialed.proxy_authorization = ProxyAuthorization(via);
    // No tunnel is made for a plain target in this mode. The stream ends at the proxy, and the
    // authorization stays in the result for use with the request.
    if (!tls_target && mode == PlainProxyMode::kForward) {
      dialed.via_forward_proxy = true;
      return dialed;
    }
    ZORI_TRY(ProxyConnect(ioc, *dialed.stream, target, dialed.proxy_authorization, deadline));
    // The proxy has had its credentials with the CONNECT. From here the stream leads to the
    // target, which must not be sent them.
    dialed.proxy_authorization.clear();
  }
  if (tls_target) {
    // Comes after any tunnel and uses the target's host, so the handshake is with the target and
    // not the proxy.
    ZORI_TRY(StartTls(*dialed.stream, target.host, deadline));
  }
  return dialed;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  std::string addr = ep.address().to_string();
  // The brackets set the colons of an IPv6 address apart from the one before the port.
  if (ep.address().is_v6()) addr = "[" + addr + "]";
  return addr + ":" + std::to_string(ep.port());
}

std::string ProxyAuthorization(const Url& proxy) {
  if (proxy.user_info.empty()) return "";
  // Split before unescaping, so an escaped colon in the user name is not taken for the separator.
  // With no colon the whole text is the user and the password is empty.
  size_t colon = proxy.user_info.find(':');
  std::string user = Unescape(proxy.user_info.substr(0, colon));
  std::string password =
      colon == std::string::npos ? "" : Unescape(proxy.user_info.substr(colon + 1));
  return "Basic " + Base64Encode(user + ":" + password);
}

}  // namespace zori::client
