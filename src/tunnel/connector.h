#pragma once

// The long-running half of `tunnel connect`: one WebSocket per tunnel,
// each redialled after every failure, and every relayed request forwarded
// on the same event loop.

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/credentials.h"
#include "client/http.h"
#include "client/keys.h"
#include "tunnel/messages.h"
#include "tunnel/observe.h"

namespace zori::tunnel {

struct Timings {
  std::chrono::milliseconds retry{5000};       // pause before every redial
  std::chrono::milliseconds handshake{45000};  // dial plus WebSocket handshake
  std::chrono::milliseconds local{30000};      // one forwarded exchange
};

// The most one message from the platform may hold: a request whose body
// is as large as any answer the forwarding reads (kMaxBufferedBody, as
// Base64), with room to spare for its method, path, query and headers.
// A frame that would take a message past it is refused from its header,
// before anything is allocated for it, and the connection is dropped.
inline constexpr uint64_t kMaxRequestMessage =
    (client::kMaxBufferedBody + 2) / 3 * 4 + (uint64_t{64} << 20);

// The smallest values ZORI_TUNNEL_TEST_TIMINGS may set: a redial never
// comes sooner than this, so a stray setting cannot turn the loop into a
// busy one against the platform.
inline constexpr Timings kShortestTimings{
    std::chrono::milliseconds(50), std::chrono::milliseconds(100), std::chrono::milliseconds(100)};

// The fixed timings, unless ZORI_TUNNEL_TEST_TIMINGS shortens them. That
// variable exists for the test suite and the benchmarks only, so that they
// need not sit through real pauses; it reads like
// "retry=200,handshake=2000,local=1000" (milliseconds, any subset), and
// values below kShortestTimings are raised to it.
Timings TimingsFromEnvironment();

// A pause or time-out as the progress lines show it: whole seconds as
// "5s", anything else in milliseconds ("200ms").
std::string DelayText(std::chrono::milliseconds delay);

// "http://" becomes "ws://" and "https://" becomes "wss://" (the first of
// each); any other base URL stays as it is and fails at the dial.
std::string WebSocketBaseURL(const std::string& base_url);
std::string WebSocketPath(const std::string& project_id, const std::string& tunnel_name);

// The dial URL with a fresh signed query: username, timestamp and an
// Ed25519 signature over "GET\n<path>\n<timestamp>\n<sha256 of nothing>",
// merged into the URL's own query, sorted and escaped.
Expected<client::Url> refreshWSAuth(const client::Credentials& creds, const client::PrivateKey& pk,
                                    const std::string& wsPath, const std::string& wsBaseURL);

// Starts one tunnel loop per tunnel, in order, and serves them until
// SIGINT or SIGTERM; then prints the shutdown line and returns at once,
// abandoning connections and requests in flight. `observe` starts the
// inspector and the metrics listener it names, before any tunnel.
void RunTunnels(const client::Credentials& creds, const client::PrivateKey& pk,
                const std::string& project_id, const std::vector<tunnelInfo>& tunnels,
                const ObserveSettings& observe = {});

}  // namespace zori::tunnel
