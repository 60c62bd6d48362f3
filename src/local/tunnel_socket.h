#pragma once

// A tunnel's WebSocket: the connection that a connector's accepted dial
// becomes. The connector's answers go to the hub, the hub's requests go
// out to it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

#include "local/router.h"
#include "local/session_set.h"
#include "local/tunnel_hub.h"

namespace zori::local {

// Takes the connection over from the HTTP session that read `upgrade`,
// answers the WebSocket handshake and attaches it to `hub` as the
// tunnel's connector; `username` names it in the log.
void AcceptTunnelSocket(boost::beast::tcp_stream stream, TunnelHub& hub, TunnelDial dial,
                        std::string client_ip, std::string username,
                        boost::beast::http::request<boost::beast::http::string_body> upgrade,
                        SessionSet& sessions);

}  // namespace zori::local
