#pragma once

// The head of an HTTP answer as small servers really write it, made into
// the strict form the parser reads: line endings of a bare LF become CRLF,
// and a status line without a reason phrase ("HTTP/1.1 200") gets an empty
// one. Only the head is touched; the body is never rewritten. Nothing here
// pulls in Asio, so the fuzz target can drive it directly.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zori::client {

// The longest header line the parser can hold: it keeps a field's name and
// value in 16-bit lengths (each plus two bytes of its own), and throws on
// anything longer, so longer lines are refused before it sees them.
inline constexpr size_t kMaxHeaderLine = 65533;

// Finds the blank line that ends the head at the front of `data` and
// returns the head's length including it, or nullopt while the head is
// incomplete. Lines may end in CRLF or a bare LF. `scanned` carries how
// far an earlier call got, so a head arriving a byte at a time is not
// searched again from the start; pass 0 for a fresh head.
std::optional<size_t> FindHeadEnd(std::string_view data, size_t& scanned);

// Whether any line of `head` (terminator excluded) is longer than
// kMaxHeaderLine.
bool HasOverlongLine(std::string_view head);

// `head` (as delimited by FindHeadEnd, or a partial head) with every line
// ending in CRLF and a reason-less status line given an empty reason. A
// line that ends in "\r\r\n" or holds a lone CR elsewhere is left for the
// parser to refuse.
std::string NormalizeHead(std::string_view head);

}  // namespace zori::client
