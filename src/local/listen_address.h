#pragma once

// The addresses the server answers to: the Host header of a request and
// the --listen address.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "local/server.h"

namespace zori::local {

// Whether a Host header names this server: the listen address, a loopback
// name or a *.localhost name (any port), or one of `allowed`. An absent
// Host is taken as this server.
bool HostAllowed(std::string_view host_header, const std::string& listen_host,
                 const std::vector<std::string>& allowed);

// Parses "HOST:PORT" or "[V6]:PORT" with a numeric host; "localhost" is
// taken as 127.0.0.1.
Expected<ServerOptions> ParseListen(const std::string& text, ServerOptions options);

}  // namespace zori::local
