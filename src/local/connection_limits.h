#pragma once

// What keeps one client from locking everyone else out: a count of the
// connections that have not yet shown a valid signature, per client address
// and all together, and the time a request's body may take.
//
// Only the server's network thread touches these.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace zori::local {

// Connections (and the spool files of their bodies) that have proven
// nothing yet. Past either limit a new connection is still taken in, but
// only to show a signature or ask for /health: what remains below the
// server's connection cap is kept for those.
class ClientSlots {
 public:
  ClientSlots(size_t unproven_limit, size_t per_client_limit)
      : unproven_limit_(unproven_limit), per_client_limit_(per_client_limit) {}

  // Whether one more unproven slot for `address` stays within both limits.
  bool Fits(const std::string& address) const;
  void Enter(const std::string& address);
  // The slot is gone: its connection closed, or proved itself.
  void Leave(const std::string& address);

  size_t unproven() const { return unproven_; }
  size_t From(const std::string& address) const;
  size_t per_client_limit() const { return per_client_limit_; }

  // Spool files open for request bodies, all connections together; each
  // holds a descriptor as a connection does.
  size_t spools = 0;

 private:
  size_t unproven_limit_;
  size_t per_client_limit_;
  size_t unproven_ = 0;
  std::unordered_map<std::string, size_t> by_address_;
};

// The limits a server with room for `connections` keeps: a reserve of at
// least 4 (an eighth) that unproven connections never take, and a share
// per client address of a quarter of the cap (at most 128) unless
// `per_client` says otherwise.
struct SlotLimits {
  size_t unproven;
  size_t per_client;
};
SlotLimits DefaultSlotLimits(size_t connections, size_t per_client);

// When a body that began arriving at `started` and has brought `received`
// bytes must have brought more: after `grace`, at least `min_rate` bytes a
// second on average, so a client that trickles loses the connection while
// one that sends steadily never does.
std::chrono::steady_clock::time_point BodyDeadline(std::chrono::steady_clock::time_point started,
                                                   uint64_t received,
                                                   std::chrono::milliseconds grace,
                                                   uint64_t min_rate);

}  // namespace zori::local
