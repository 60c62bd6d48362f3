/*
 * Splits a Host header or a --listen text into name and port, to decide whether a request is meant
 * for this server and where the server binds. Both functions have a branch of their own for
 * bracketed IPv6, whose inner colons would otherwise pass for the port separator. Neither resolves
 * names or keeps state.
 */
#include "local/listen_address.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>

#include <cctype>

#include "base/strings.h"

namespace zori::local {

namespace asio = boost::asio;
namespace beast = boost::beast;

bool HostAllowed(std::string_view host_header, const std::string& listen_host,
                 const std::vector<std::string>& allowed) {
  if (host_header.empty()) return true;
  std::string_view name = host_header, port;
  if (name.front() == '[') {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    port = name.substr(close + 1);
    // The brackets stay in the name: "[::1]:9555" becomes "[::1]" and ":9555".
    name = name.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    port = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!port.empty()) {
    // The port still carries its colon here, which tells "localhost:" (refused) from "localhost"
    // (accepted).
    port.remove_prefix(1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // One final dot is dropped, so "localhost." matches like "localhost", while a bare "." becomes
  // empty and is refused.
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  if (lower.empty()) return false;
  if (lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]" ||
      lower.ends_with(".localhost") || lower == listen_host) {
    return true;
  }
  for (const std::string& a : allowed) {
    if (EqualFoldAscii(a, lower)) return true;
  }
  return false;
}

Expected<ServerOptions> ParseListen(const std::string& text, ServerOptions options) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // "[::1]" without a port fails here, before text[close + 1] could be read past the end.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Fail("invalid --listen address " + text + " (want HOST:PORT)");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      return Fail("invalid --listen address " + text + " (want HOST:PORT)");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) return Fail("invalid --listen host " + host + " (want a numeric address)");
  // The limit of five digits comes before std::stoul, which would throw on an empty or huge
  // number. Port 0 passes.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
    return Fail("invalid --listen port " + port);
  }
  options.host = host;
  options.port = static_cast<uint16_t>(std::stoul(port));
  return options;
}

}  // namespace zori::local
