#include "tunnel/connector.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/base64.h"
#include "base/exit.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/sha256.h"
#include "client/trace.h"
#include "tunnel/forward.h"
#include "tunnel/inspector.h"
#include "tunnel/net.h"

namespace zori::tunnel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

// Progress lines are shared by all tunnels: each goes out in one write so
// lines never mix.
// Tunnel names and messages come from the platform and the local service,
// so a terminal sees their control characters escaped, as everywhere else.
void PrintLine(int fd, const std::string& line) {
  FlushOut();
  WriteAll(fd, ::isatty(fd) == 1 ? EscapeForTerminal(line) : line);
}

// A daemon relaying thousands of requests at once needs a descriptor for
// each of them and for each local connection.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What all tunnel loops share: read only, apart from the loop itself and
// the pool of local connections, which live on the one thread.
struct Runtime {
  asio::io_context ioc{1};
  client::Credentials creds;
  client::PrivateKey key;
  std::string project_id;
  Timings timings;
  std::unique_ptr<Forwarder> forwarder;
  // Only when ZORI_TUNNEL_INSPECT or ZORI_TUNNEL_METRICS asks for it.
  std::unique_ptr<Observer> observer;
};

// One open tunnel WebSocket: the only reader of its connection, and one
// queue of whole messages for its writers.
class Session : public std::enable_shared_from_this<Session> {
  static constexpr size_t kReadPiece = 1 << 20;
  static constexpr size_t kKeptBuffer = 64 * 1024;

 public:
  Session(Runtime& rt, std::unique_ptr<client::Stream> stream, const tunnelInfo& tunnel)
      : rt_(rt),
        stream_(std::move(stream)),
        ws_(StreamRef(*stream_)),
        tunnel_(tunnel.Name),
        redirect_address_(tunnel.RedirectAddress) {
    // The dial carries exactly the handshake's own headers.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    // Relayed bodies travel whole inside one message, up to a bound that
    // Beast checks against each frame header's declared length.
    ws_.read_message_max(kMaxRequestMessage);
    ws_.auto_fragment(false);
  }

  void Handshake(const client::Url& url, std::function<void(std::string error)> done) {
    auto self = shared_from_this();
    ws_.async_handshake(response_, url.HostPort(), url.RequestUri(),
                        [self, done = std::move(done)](const error_code& ec) {
                          if (!ec) return done("");
                          done(self->HandshakeError(ec));
                        });
  }

  // Reads until the connection fails, then drops it and calls `closed`.
  void Run(std::function<void()> closed) {
    closed_ = std::move(closed);
    ReadNext();
  }

  void Send(std::string message) {
    if (broken_) return;
    queue_.push_back(std::move(message));
    if (queue_.size() == 1) WriteNext();
  }

  // Queued answers are dropped with the connection; the one being written
  // stays alive until its write has been told.
  void Close() {
    broken_ = true;
    stream_->Close();
  }

 private:
  std::string HandshakeError(const error_code& ec) const {
    if (ec == websocket::condition::handshake_failed) {
      int status = static_cast<int>(response_.result_int());
      if (status == 101) return "websocket: bad handshake";
      return "websocket: bad handshake (HTTP " + std::to_string(status) + ")";
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
    if (ec == http::error::partial_message) return "unexpected EOF";
    if (ec.category() == boost::system::system_category()) {
      return stream_->SocketErrorText("read", ec);
    }
    return ec.message();
  }

  // A message is read straight into one string, a piece at a time: the
  // string's room is reserved for the rest of a frame once its header tells
  // the size (address space only; Beast has already refused a frame over
  // read_message_max), so a large body is never copied into a larger buffer
  // on the way, while the bytes written, and so the memory used, grow only
  // with what arrives.
  void ReadNext() {
    // A small message's buffer serves the next one; a large one's goes.
    if (message_.capacity() > kKeptBuffer) {
      message_ = std::string();
    } else {
      message_.clear();
    }
    ReadPiece();
  }

  void ReadPiece() {
    constexpr size_t kFirstPiece = 64 * 1024;
    size_t hint = ws_.read_size_hint(kFirstPiece);
    size_t want = std::min(hint, kReadPiece);
    size_t size = message_.size();
    try {
      if (message_.capacity() < size + want) {
        // A message sent in many small frames still grows geometrically.
        message_.reserve(std::max(size + hint, 2 * size));
      }
      // Room for the bytes to come: the read writes it, so it is not
      // filled first.
      message_.resize_and_overwrite(size + want, [](char*, size_t n) { return n; });
    } catch (const std::bad_alloc&) {
      // A message we cannot hold is a failed read like any other: the
      // tunnel reconnects rather than stalling on it.
      message_ = std::string();
      return Disconnect();
    }
    auto self = shared_from_this();
    ws_.async_read_some(asio::buffer(message_.data() + size, want),
                        [self, size](const error_code& ec, size_t n) {
                          self->message_.resize(size + n);
                          if (!ec && !self->ws_.is_message_done()) return self->ReadPiece();
                          self->OnRead(ec);
                        });
  }

  void Disconnect() {
    // No closing handshake of our own: the socket just goes.
    message_ = std::string();
    Close();
    if (closed_) {
      auto closed = std::move(closed_);
      closed();
    }
  }

  void OnRead(const error_code& ec) {
    if (ec) return Disconnect();
    // Messages that are not requests are dropped without an answer.
    std::string body;
    auto req = DecodeTunnelRequest(message_, body);
    // The message's text goes before the body is sent on.
    ReadNext();
    if (!req) return;
    auto self = shared_from_this();
    if (rt_.observer) {
      return rt_.observer->Relay(
          std::move(*req), std::move(body), tunnel_, redirect_address_,
          [self](const tunnelResponse& response) { self->Send(EncodeTunnelResponse(response)); });
    }
    rt_.forwarder->forwardRequest(
        std::move(*req), std::move(body), redirect_address_,
        [self](tunnelResponse response) { self->Send(EncodeTunnelResponse(response)); });
  }

  void WriteNext() {
    auto self = shared_from_this();
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self](const error_code& ec, size_t) {
      if (self->broken_) return;
      if (ec) {
        // The reader notices the broken connection and reconnects; the
        // answers still queued are lost with it.
        self->broken_ = true;
        self->queue_.clear();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->WriteNext();
    });
  }

  Runtime& rt_;
  std::unique_ptr<client::Stream> stream_;
  websocket::stream<StreamRef> ws_;
  std::string tunnel_;
  std::string redirect_address_;
  websocket::response_type response_;
  std::string message_;  // the message being read
  std::deque<std::string> queue_;
  bool broken_ = false;
  std::function<void()> closed_;
};

// connectTunnel: dial, serve, pause, redial with a fresh signature, for as
// long as the process lives.
class TunnelLoop : public std::enable_shared_from_this<TunnelLoop> {
 public:
  TunnelLoop(Runtime& rt, tunnelInfo t) : rt_(rt), t_(std::move(t)), timer_(rt.ioc) {}

  void Start() {
    ws_path_ = WebSocketPath(rt_.project_id, t_.Name);
    ws_base_ = WebSocketBaseURL(rt_.creds.BaseURL);
    auto url = refreshWSAuth(rt_.creds, rt_.key, ws_path_, ws_base_);
    if (!url) {
      PrintLine(STDERR_FILENO, "[" + t_.Name + "] Invalid URL: " + url.error().message + "\n");
      return;
    }
    url_ = std::move(*url);
    Dial();
  }

 private:
  void Dial() {
    PrintLine(STDOUT_FILENO, "[" + t_.Name + "] Connecting to " + url_.HostPort() + " → " +
                                 t_.RedirectAddress + "\n");
    dial_started_ = client::trace::Clock::now();
    if (rt_.observer) rt_.observer->metrics().DialStarted(t_.Name);
    if (client::trace::Enabled()) {
      client::trace::Begin("GET", url_, client::trace::Signing::kSigned);
    }
    if (url_.scheme != "ws" && url_.scheme != "wss") return Failed("malformed ws or wss URL");
    auto self = shared_from_this();
    timed_out_ = false;
    handshaking_ = true;
    int attempt = ++attempt_;
    timer_.expires_after(rt_.timings.handshake);
    timer_.async_wait([self, attempt](const error_code& ec) {
      // A time-out that fired just as its attempt ended belongs to no one.
      if (ec || attempt != self->attempt_ || !self->handshaking_) return;
      self->timed_out_ = true;
      if (self->dial_) self->dial_->Cancel();
      if (self->session_) self->session_->Close();
    });
    dial_ = AsyncDial::Start(rt_.ioc, url_, client::PlainProxyMode::kConnect,
                             [self](client::TransportResult<client::Dialed> dialed) {
                               self->dial_.reset();
                               if (!dialed)
                                 return self->Failed(self->TimeoutOr(dialed.error().cause));
                               self->Handshake(std::move(dialed->stream));
                             });
  }

  void Handshake(std::unique_ptr<client::Stream> stream) {
    session_ = std::make_shared<Session>(rt_, std::move(stream), t_);
    auto self = shared_from_this();
    session_->Handshake(url_, [self](std::string error) {
      self->timer_.cancel();
      self->handshaking_ = false;
      if (self->timed_out_ || !error.empty()) {
        self->session_->Close();
        self->session_.reset();
        return self->Failed(self->TimeoutOr(error));
      }
      if (client::trace::Enabled()) client::trace::End(101, 0, self->dial_started_);
      PrintLine(STDOUT_FILENO, "[" + self->t_.Name + "] Connected\n");
      if (self->rt_.observer) self->rt_.observer->metrics().Connected(self->t_.Name);
      self->session_->Run([self] {
        self->session_.reset();
        if (self->rt_.observer) self->rt_.observer->metrics().Disconnected(self->t_.Name);
        PrintLine(STDOUT_FILENO, "[" + self->t_.Name + "] Disconnected — retrying in " +
                                     DelayText(self->rt_.timings.retry) + "\n");
        self->ScheduleRedial();
      });
    });
  }

  std::string TimeoutOr(const std::string& error) const {
    return timed_out_ ? "websocket: dial timed out after " + DelayText(rt_.timings.handshake)
                      : error;
  }

  void Failed(const std::string& error) {
    timer_.cancel();
    handshaking_ = false;
    if (rt_.observer) rt_.observer->metrics().DialFailed(t_.Name);
    if (client::trace::Enabled()) client::trace::Failed(dial_started_, error);
    PrintLine(STDERR_FILENO, "[" + t_.Name + "] Connection failed: " + error + " — retrying in " +
                                 DelayText(rt_.timings.retry) + "\n");
    ScheduleRedial();
  }

  void ScheduleRedial() {
    auto self = shared_from_this();
    timer_.expires_after(rt_.timings.retry);
    timer_.async_wait([self](const error_code& ec) {
      if (ec) return;
      // The same text parsed at the start, so only the signature changes.
      if (auto url =
              refreshWSAuth(self->rt_.creds, self->rt_.key, self->ws_path_, self->ws_base_)) {
        self->url_ = std::move(*url);
      }
      self->Dial();
    });
  }

  Runtime& rt_;
  tunnelInfo t_;
  std::string ws_path_;
  std::string ws_base_;
  client::Url url_;
  asio::steady_timer timer_;
  std::shared_ptr<AsyncDial> dial_;
  std::shared_ptr<Session> session_;
  bool timed_out_ = false;
  int attempt_ = 0;
  bool handshaking_ = false;  // between the start of a dial and its outcome
  client::trace::Clock::time_point dial_started_;
};

std::string ReplaceFirst(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

Timings TimingsFromEnvironment() {
  Timings timings;
  std::string setting = Getenv("ZORI_TUNNEL_TEST_TIMINGS");
  std::string_view rest = setting;
  while (!rest.empty()) {
    std::string_view item = rest.substr(0, rest.find(','));
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : std::string_view();
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = item.substr(0, eq);
    long long ms = 0;
    bool ok = eq + 1 < item.size();
    for (char c : item.substr(eq + 1)) {
      ok = ok && c >= '0' && c <= '9' && ms < 100000000;
      ms = ms * 10 + (c - '0');
    }
    if (!ok) continue;
    std::chrono::milliseconds value(ms);
    if (name == "retry") timings.retry = std::max(value, kShortestTimings.retry);
    if (name == "handshake") timings.handshake = std::max(value, kShortestTimings.handshake);
    if (name == "local") timings.local = std::max(value, kShortestTimings.local);
  }
  return timings;
}

std::string DelayText(std::chrono::milliseconds delay) {
  long long ms = delay.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

std::string WebSocketBaseURL(const std::string& base_url) {
  return ReplaceFirst(ReplaceFirst(base_url, "http://", "ws://"), "https://", "wss://");
}

std::string WebSocketPath(const std::string& project_id, const std::string& tunnel_name) {
  return "/projects/" + project_id + "/tunnels/" + tunnel_name + "/ws";
}

Expected<client::Url> refreshWSAuth(const client::Credentials& creds, const client::PrivateKey& pk,
                                    const std::string& wsPath, const std::string& wsBaseURL) {
  auto url = client::ParseUrl(wsBaseURL + wsPath);
  if (!url) return url;
  auto proof = client::SignRequest(pk, "GET", wsPath, Sha256(""));
  client::MergeQuery(*url, {{"username", creds.Username},
                            {"timestamp", proof.timestamp},
                            {"signature", proof.signature}});
  return url;
}

void RunTunnels(const client::Credentials& creds, const client::PrivateKey& pk,
                const std::string& project_id, const std::vector<tunnelInfo>& tunnels,
                const ObserveSettings& observe) {
  RaiseOpenFileLimit();
  // Never freed: the process ends right after the signal, and tearing down
  // thousands of connections and requests in flight would only delay it.
  auto* rt = new Runtime;
  rt->creds = creds;
  rt->key = pk;
  rt->project_id = project_id;
  rt->timings = TimingsFromEnvironment();
  rt->forwarder = std::make_unique<Forwarder>(rt->ioc, rt->timings.local);
  if (observe.any()) {
    rt->observer = std::make_unique<Observer>(rt->ioc, observe, *rt->forwarder);
    auto lines = rt->observer->Start();
    if (!lines) Die("Error: " + lines.error().message);
    for (const std::string& line : *lines) PrintLine(STDERR_FILENO, line);
  }

  for (const auto& t : tunnels) {
    std::make_shared<TunnelLoop>(*rt, t)->Start();
  }

  asio::signal_set signals(rt->ioc, SIGINT, SIGTERM);
  signals.async_wait([rt](const error_code& ec, int) {
    if (ec) return;
    PrintLine(STDOUT_FILENO, "\nShutting down tunnels...\n");
    rt->ioc.stop();
  });
  // Asio delivers signals through a pipe it reads on this loop; a broken
  // pipe to the local service or the platform is an error to handle, not
  // a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  // The readers turn what they are handed into errors; should a library
  // handler throw anyway (out of memory, say), that one operation is lost
  // and reported, and every other tunnel and request goes on.
  for (;;) {
    try {
      rt->ioc.run();
      return;
    } catch (const std::exception& e) {
      PrintLine(STDERR_FILENO, std::string("Internal error: ") + e.what() + "\n");
    }
  }
}

}  // namespace zori::tunnel
