#pragma once

// The HTTP/1.1 front of the local platform: one io_context on one thread,
// asynchronous Beast sessions with keep-alive, bounded headers and bodies,
// every request handed to the router; SIGINT or SIGTERM stop it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "local/router.h"
#include "local/tunnel_hub.h"

namespace zori::local {

struct ServerOptions {
  std::string host = "127.0.0.1";  // a numeric address
  uint16_t port = 9555;            // 0 picks a free port
  uint32_t header_limit = 64 * 1024;
  // The largest body of a signed request (or of a request relayed to a
  // tunnel). Requests to other public routes take `public_body_limit`.
  uint64_t body_limit = uint64_t{1} << 30;
  uint64_t public_body_limit = 64 * 1024;
  // The largest body of a request relayed to a tunnel or a domain's
  // service: such requests are unsigned, and a tunnel's message holds the
  // body once more in Base64.
  uint64_t relay_body_limit = uint64_t{32} << 20;
  // Bodies up to this size are read into memory, larger (and chunked) ones
  // into a temporary file under `spool_dir` that the handler sees mapped.
  uint64_t memory_body_limit = 1 << 20;
  // All bodies in memory at once, together; beyond it requests get 503.
  uint64_t body_memory_cap = uint64_t{256} << 20;
  std::string spool_dir = "/tmp";
  // Host names served besides the listen address, loopback and *.localhost.
  std::vector<std::string> allowed_hosts;
  // Open connections at most; 0 takes it from the descriptor limit.
  size_t max_connections = 0;
  // Connections from one client address that have not yet shown a valid
  // signature, at most; 0 takes a quarter of the cap (at most 128).
  size_t max_client_connections = 0;
  // A request's head must arrive within this once it has begun (a new
  // connection's first one: once connected).
  std::chrono::milliseconds head_timeout{10000};
  // A body may take this long, and then a second more for every
  // `min_body_rate` bytes that arrived (0: no minimum rate).
  std::chrono::milliseconds body_grace{10000};
  uint64_t min_body_rate = 1024;
  // Threads for the routes that run off the network thread, and how many
  // of them one user may hold at once (0: all but one).
  int workers = 3;
  int worker_share = 0;
  bool log_requests = true;  // one line per request on standard error
  // A service that a domain is mapped to answers within this, as a
  // tunnel's connector gives its local service.
  std::chrono::milliseconds proxy_timeout{30000};
};

// Binds, calls `on_listening` with the bound URL ("http://127.0.0.1:PORT"),
// serves until SIGINT or SIGTERM and returns 0, or an error when binding
// fails. Tunnel dials that the router accepts become WebSockets attached
// to `hub`, and requests it routes to a tunnel are relayed through it.
Expected<int> Serve(const Router& router, TunnelHub& hub, const ServerOptions& options,
                    const std::function<void(const std::string& url)>& on_listening);

}  // namespace zori::local
