#pragma once

// Bodies that a plain connection moves without a buffer of ours in
// between: a download of known length spliced from the socket into its
// file (Connection::MoveBody), and an upload sent out of its file mapped a
// window at a time.

#include <cstdint>
#include <string>

#include "client/dial.h"
#include "client/http.h"
#include "client/http_connection.h"

namespace zori::client {

// Sends a plain connection's file body from `sent` on, out of windows of
// the file mapped in turn. Returns early, with `sent` where it got to,
// when the file cannot be mapped; the caller then goes on by reading.
// `peer_failed` tells a connection that broke apart from a local failure.
TransportResult<void> SendMapped(Connection& conn, int fd, uint64_t size, uint64_t& sent,
                                 const ProgressFn& progress, bool& peer_failed);

// What a file body that ends before its announced size fails with.
std::string ShortBodyText(uint64_t declared, uint64_t sent);

}  // namespace zori::client
