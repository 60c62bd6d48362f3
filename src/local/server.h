#pragma once

// The HTTP/1.1 front of the local platform: one io_context on one thread,
// asynchronous Beast sessions with keep-alive, bounded headers and bodies,
// every request handed to the router; SIGINT or SIGTERM stop it.

#include <cstdint>
#include <functional>
#include <string>

#include "local/api_error.h"
#include "local/router.h"
#include "local/tunnel_hub.h"

namespace zori::local {

struct ServerOptions {
  std::string host = "127.0.0.1";  // a numeric address
  uint16_t port = 9555;            // 0 picks a free port
  uint32_t header_limit = 64 * 1024;
  // Uploads arrive whole in memory; the limit keeps one request from
  // taking all of it.
  uint64_t body_limit = uint64_t{1} << 30;
  bool log_requests = true;  // one line per request on standard error
};

// Parses "HOST:PORT" or "[V6]:PORT" with a numeric host; "localhost" is
// taken as 127.0.0.1.
Result<ServerOptions> ParseListen(const std::string& text, ServerOptions options);

// Binds, calls `on_listening` with the bound URL ("http://127.0.0.1:PORT"),
// serves until SIGINT or SIGTERM and returns 0, or an error when binding
// fails. Tunnel dials that the router accepts become WebSockets attached
// to `hub`, and requests it routes to a tunnel are relayed through it.
Result<int> Serve(const Router& router, TunnelHub& hub, const ServerOptions& options,
                  const std::function<void(const std::string& url)>& on_listening);

}  // namespace zori::local
