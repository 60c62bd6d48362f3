#include "local/server.h"

#include <sys/resource.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

#include "local/api/sql_sandbox.h"
#include "local/connection_limits.h"
#include "local/fair_pool.h"
#include "local/http_session.h"
#include "local/session_set.h"

namespace zori::local {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// After the process runs out of descriptors, accepting waits this long.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// After a stop signal, exchanges in flight get this long to finish.
constexpr auto kStopGrace = std::chrono::seconds(5);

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
      StartSession(std::move(s), router_, hub_, options_, sessions_, std::move(address), probation);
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

Expected<int> Serve(const Router& router, TunnelHub& hub, const ServerOptions& options,
                    const std::function<void(const std::string& url)>& on_listening) {
  asio::io_context ioc(1);
  Listener listener(ioc, router, hub, options);
  ZORI_TRY_ASSIGN(auto bound, listener.Bind());
  std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                             : bound.address().to_string();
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
  on_listening("http://" + host + ":" + std::to_string(bound.port()));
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
