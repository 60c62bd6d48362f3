#pragma once

// One HTTP/1.1 connection of the server: its requests read head first,
// judged (request_policy.h), their bodies read into memory or a spool
// file, handed to the router, relayed through a tunnel or proxied to a
// service, and answered, with keep-alive.

#include <boost/asio/ip/tcp.hpp>

#include <string>

#include "local/router.h"
#include "local/server.h"
#include "local/session_set.h"
#include "local/tunnel_hub.h"

namespace zori::local {

// The address of the socket's peer, or "" when it has none.
std::string PeerAddress(const boost::asio::ip::tcp::socket& socket);

// Serves a connection the listener took in, one request after another,
// until it closes; `address` is the client's. `probation`: the client's
// share of connections is taken, so this one may only show a signature or
// ask for /health.
void StartSession(boost::asio::ip::tcp::socket socket, const Router& router, TunnelHub& hub,
                  const ServerOptions& options, SessionSet& sessions, std::string address,
                  bool probation);

}  // namespace zori::local
