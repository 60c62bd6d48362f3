/*
 * Runs a loopback server whose event-loop thread handles plain HTTP and WebSocket upgrades on one
 * port. Each accepted socket starts in an HttpConn, which answers requests in turn or, on an
 * upgrade, moves the socket into a WsConn. The loop thread records what arrives in Impl under mu
 * and signals cv, and test threads wait for it through WaitUntil. Socket work asked for by a test
 * is posted to the io_context, so it needs no lock.
 */
#include "support/fake_tunnel_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include <deque>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/base64.h"
#include "client/keys.h"

namespace zori::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Only the first '?' splits the target: "/a?x=1?y" gives path "/a" and raw_query "x=1?y". Without
// one, q is npos and substr returns the whole target.
RecordedRequest Record(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

class WsConn;

}  // namespace

// mu guards the fields declared after cv. ioc comes first so that it is destroyed last, after the
// acceptor and the connections that use it.
struct FakeTunnelServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Handler http_handler;
  int reject_status = 0;
  std::vector<RecordedRequest> http_requests;
  std::vector<RecordedRequest> dials;
  std::vector<std::shared_ptr<WsConn>> conns;
  std::vector<std::string> messages;

  void Accept();
};

namespace {

// Kept alive by the shared pointer that each pending operation captures, and by Impl::conns once
// the handshake has succeeded.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(FakeTunnelServer::Impl& impl, tcp::socket socket, std::string path)
      : path_(std::move(path)), impl_(impl), ws_(std::move(socket)) {}

  void Accept(http::request<http::string_body> req) {
    auto self = shared_from_this();
    // Captures a bare `this`: the stream stores the callback, so a shared pointer here would make
    // the connection own itself and never be freed. Beast calls it while reading frames, so pongs
    // are noticed because Read keeps a read pending.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(impl_.mu);
      ++pongs_;
      impl_.cv.notify_all();
    });
    ws_.async_accept(req, [self](const error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lock(self->impl_.mu);
        self->impl_.conns.push_back(self);
        self->impl_.cv.notify_all();
      }
      self->Read();
    });
  }

  // Only ever called on the server's thread.
  void Send(std::string text) {
    // The front message stays queued until its write completes, so a size of 1 means nothing was
    // in flight. Of two quick sends, the second goes out from the first one's completion handler,
    // as Beast allows one write at a time.
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) WriteNext();
  }
  void Drop() {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }
  void StartClose() {
    auto self = shared_from_this();
    ws_.async_close(websocket::close_code::normal, [self](const error_code& ec) {
      // Success means the peer's close frame came back.
      std::lock_guard lock(self->impl_.mu);
      if (!ec) self->peer_closed_ = true;
      self->impl_.cv.notify_all();
    });
  }
  void Ping() {
    auto self = shared_from_this();
    ws_.async_ping({}, [self](const error_code&) {});
  }

  const std::string path_;
  int pongs_ = 0;             // guarded by impl_.mu
  bool peer_closed_ = false;  // guarded by impl_.mu

 private:
  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](const error_code& ec, size_t) {
      if (ec) {
        std::lock_guard lock(self->impl_.mu);
        // Only `closed` means a finished closing handshake. Other errors still wake the waiters
        // but leave the flag as it was.
        if (ec == websocket::error::closed) self->peer_closed_ = true;
        self->impl_.cv.notify_all();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      // Beast appends to the buffer, so without this the old message would prefix the next one.
      self->buffer_.consume(self->buffer_.size());
      {
        std::lock_guard lock(self->impl_.mu);
        self->impl_.messages.push_back(std::move(text));
        self->impl_.cv.notify_all();
      }
      self->Read();
    });
  }

  void WriteNext() {
    auto self = shared_from_this();
    ws_.text(true);
    // The write refers to the string inside the deque. push_back leaves references to deque
    // elements valid, so Send may queue more meanwhile.
    ws_.async_write(asio::buffer(queue_.front()), [self](const error_code& ec, size_t) {
      if (ec) {
        self->queue_.clear();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->WriteNext();
    });
  }

  FakeTunnelServer::Impl& impl_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
};

// One accepted TCP connection before it is known to be a WebSocket: plain
// requests are answered in turn, an upgrade hands the socket on.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(FakeTunnelServer::Impl& impl, tcp::socket socket)
      : impl_(impl), socket_(std::move(socket)) {}

  void Read() {
    // A parser handles one message, so each request gets a new one; buffer_ is kept, as it may
    // already hold the start of the next request.
    parser_.emplace();
    // 64 << 20 is 67,108,864 bytes (64 MiB); a longer body fails the read and ends the connection.
    parser_->body_limit(64 << 20);
    auto self = shared_from_this();
    http::async_read(socket_, buffer_, *parser_,
                     [self](const error_code& ec, size_t) { self->OnRequest(ec); });
  }

 private:
  void OnRequest(const error_code& ec) {
    if (ec) return;
    http::request<http::string_body> req = parser_->release();
    RecordedRequest recorded = Record(req);
    if (websocket::is_upgrade(req)) {
      int reject = 0;
      {
        std::lock_guard lock(impl_.mu);
        impl_.dials.push_back(recorded);
        reject = impl_.reject_status;
        impl_.cv.notify_all();
      }
      if (reject != 0) return Answer(Reply::Json(reject, "{\"error\":\"refused\"}"), false);
      // After the move this object must not touch socket_ again; it starts no further operation
      // and is released with the handler.
      auto ws = std::make_shared<WsConn>(impl_, std::move(socket_), recorded.path);
      ws->Accept(std::move(req));
      return;
    }
    FakeTunnelServer::Handler handler;
    {
      std::lock_guard lock(impl_.mu);
      impl_.http_requests.push_back(recorded);
      // Copied so that it runs without mu: a handler may then call the server's locking accessors
      // without deadlock. It runs on the loop thread, so a slow one holds up all connections.
      handler = impl_.http_handler;
      impl_.cv.notify_all();
    }
    Reply reply = handler ? handler(recorded) : Reply::Json(404, "{\"error\":\"not found\"}");
    Answer(reply, req.keep_alive());
  }

  void Answer(const Reply& reply, bool keep_alive) {
    // A member rather than a local, because async_write refers to it until the write completes.
    response_ = {};
    response_.result(static_cast<unsigned>(reply.status));
    response_.version(11);
    for (const auto& [k, v] : reply.headers) response_.insert(k, v);
    response_.body() = reply.body;
    response_.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it has to follow the body assignment.
    response_.prepare_payload();
    auto self = shared_from_this();
    http::async_write(socket_, response_, [self, keep_alive](const error_code& ec, size_t) {
      if (ec || !keep_alive) {
        error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        self->socket_.close(ignored);
        return;
      }
      self->Read();
    });
  }

  FakeTunnelServer::Impl& impl_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
};

}  // namespace

// Re-arms itself after each socket; an error ends accepting for good.
void FakeTunnelServer::Impl::Accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<HttpConn>(*this, std::move(socket))->Read();
    Accept();
  });
}

// Port 0 lets the system choose a free port, which is read back after the bind. The first accept
// is queued before the thread starts, because run() returns at once when it has no work. If a step
// fails, port_ stays 0 and no thread is started.
FakeTunnelServer::FakeTunnelServer() : impl_(std::make_unique<Impl>()) {
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ADD_FAILURE() << "fake tunnel server cannot listen: " << ec.message();
    return;
  }
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  thread_ = std::thread([this] { impl_->ioc.run(); });
}

// The loop is stopped and joined first, so no handler can touch the connections while they are
// released.
FakeTunnelServer::~FakeTunnelServer() {
  impl_->ioc.stop();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(impl_->mu);
  impl_->conns.clear();
}

void FakeTunnelServer::OnHttp(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->http_handler = std::move(handler);
}

void FakeTunnelServer::ServeTunnelList(const std::string& project, const std::string& json) {
  std::string path = "/projects/" + project + "/tunnels";
  // The path excludes the query, so project "p" matches both /projects/p/tunnels and
  // /projects/p/tunnels?x=1.
  OnHttp([path, json](const RecordedRequest& req) {
    if (req.method == "GET" && req.path == path) return Reply::Json(200, json);
    return Reply::Json(404, "{\"error\":\"not found\"}");
  });
}

std::vector<RecordedRequest> FakeTunnelServer::http_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->http_requests;
}

void FakeTunnelServer::RejectHandshakes(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->reject_status = status;
}

std::vector<RecordedRequest> FakeTunnelServer::dials() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dials;
}

// `ready` is evaluated with mu held, so it must read Impl directly; calling a locking accessor
// such as connections() from it would deadlock.
bool FakeTunnelServer::WaitUntil(const std::function<bool()>& ready, Ms timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, ready);
}

bool FakeTunnelServer::WaitForDials(size_t n, Ms timeout) {
  return WaitUntil([&] { return impl_->dials.size() >= n; }, timeout);
}

size_t FakeTunnelServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

bool FakeTunnelServer::WaitForConnections(size_t n, Ms timeout) {
  return WaitUntil([&] { return impl_->conns.size() >= n; }, timeout);
}

// Scans from the newest: with paths /a, /b, /a a search for /a gives 2. The index stays valid
// because entries leave conns only in the destructor.
int FakeTunnelServer::ConnectionTo(const std::string& path, Ms timeout) {
  int found = -1;
  WaitUntil(
      [&] {
        for (size_t i = impl_->conns.size(); i > 0; --i) {
          if (impl_->conns[i - 1]->path_ == path) {
            found = static_cast<int>(i - 1);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Any negative index picks the latest connection, and one past the end throws std::out_of_range.
// Returns once the send is posted, before anything is written.
void FakeTunnelServer::Push(const std::string& text, int index) {
  std::shared_ptr<WsConn> conn;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->conns.empty()) {
      ADD_FAILURE() << "no tunnel connection to push to";
      return;
    }
    conn = index < 0 ? impl_->conns.back() : impl_->conns.at(static_cast<size_t>(index));
  }
  asio::post(impl_->ioc, [conn, text] { conn->Send(text); });
}

std::vector<std::string> FakeTunnelServer::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::map<std::string, output::Value> FakeTunnelServer::Answers() const {
  std::map<std::string, output::Value> out;
  for (const auto& text : messages()) {
    auto answer = output::ParseJSON(text);
    EXPECT_TRUE(answer) << "not JSON: " << text;
    if (!answer) continue;
    std::string id = answer->GetString("id");
    out.insert_or_assign(std::move(id), std::move(*answer));
  }
  return out;
}

std::string BodyOf(const output::Value& answer) {
  auto body = Base64Decode(answer.GetString("body"));
  return body ? *body : "<invalid base64>";
}

bool FakeTunnelServer::WaitForMessages(size_t n, Ms timeout) {
  return WaitUntil([&] { return impl_->messages.size() >= n; }, timeout);
}

// Returns once the closes are posted. The entries stay in conns, so connections() does not go
// down.
void FakeTunnelServer::DropConnections() {
  std::vector<std::shared_ptr<WsConn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns = impl_->conns;
  }
  asio::post(impl_->ioc, [conns] {
    for (const auto& c : conns) c->Drop();
  });
}

// peer_closed_ is never reset, so a connection the client has already closed gives true straight
// away.
bool FakeTunnelServer::CloseAndWaitForReply(int index, Ms timeout) {
  std::shared_ptr<WsConn> conn;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->conns.empty()) return false;
    conn = index < 0 ? impl_->conns.back() : impl_->conns.at(static_cast<size_t>(index));
  }
  asio::post(impl_->ioc, [conn] { conn->StartClose(); });
  return WaitUntil([&] { return conn->peer_closed_; }, timeout);
}

bool FakeTunnelServer::PingAndWaitForPong(int index, Ms timeout) {
  std::shared_ptr<WsConn> conn;
  int before = 0;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->conns.empty()) return false;
    conn = index < 0 ? impl_->conns.back() : impl_->conns.at(static_cast<size_t>(index));
    // Taken before the ping is posted, so a quick pong can't be missed: from 2, the wait ends at
    // 3.
    before = conn->pongs_;
  }
  asio::post(impl_->ioc, [conn] { conn->Ping(); });
  return WaitUntil([&] { return conn->pongs_ > before; }, timeout);
}

// `set -e` ends the script at the first failing command, so a zero status means every step worked.
// `dir` must exist, since the script starts with cd. $ec is left unquoted so that the shell splits
// it into separate options.
bool MakeTestCertificates(const std::string& dir) {
  std::string script =
      "set -e; cd '" + dir +
      "'; "
      "ec='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'; "
      "openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj '/CN=zori test CA'; "
      "openssl req $ec -keyout leaf.key -out leaf.csr -subj '/CN=leaf'; "
      "echo 'subjectAltName=DNS:localhost,DNS:platform.test,IP:127.0.0.1' > good.ext; "
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile good.ext -out good.pem; "
      "openssl req -x509 $ec -keyout self.key -out self.pem -days 2 -subj '/CN=localhost' "
      "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'";
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// Hashes the key followed by the GUID that RFC 6455 fixes, and encodes the raw digest, not its hex
// form: 20 bytes become 28 characters.
std::string WebSocketAccept(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr);
  return Base64Encode(std::string(reinterpret_cast<char*>(md), len));
}

}  // namespace zori::testing
