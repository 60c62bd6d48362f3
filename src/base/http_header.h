#pragma once

// The shape of HTTP header fields, the same for the client's requests, the
// tunnel's relayed answers and the server's relay.

#include <string>
#include <string_view>

namespace zori {

// Whether `name` is a token (RFC 9110's tchar, at least one): what a header
// name or a method may be made of.
bool IsHeaderToken(std::string_view name);

// "content-type" -> "Content-Type"; names holding characters outside a
// token are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// False when a header value holds a control character other than tab, which
// would end the header line early or cut it in two on the receiving side.
bool ValidHeaderValue(std::string_view v);

}  // namespace zori
