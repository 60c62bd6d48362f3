#pragma once

// What the server's connections share: the list a stop must reach, the
// budget of bodies held in memory and the count of unproven clients.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "local/connection_limits.h"
#include "local/fair_pool.h"

namespace zori::local {

// A connection that a stop must reach: an HTTP session or a tunnel's
// WebSocket.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Stop() = 0;
  // Waiting for a request that has not begun: the first to close when
  // new clients need room.
  virtual bool Idle() const { return false; }
  // Has shown a valid signature: closed to make room only when no
  // connection that has not is idle.
  virtual bool Proven() const { return true; }
};

// Bodies held in memory by all sessions, against the server-wide cap.
// Only the network thread touches it.
struct BodyBudget {
  uint64_t used = 0;
  uint64_t cap = 0;
  bool Take(uint64_t n) {
    if (n > cap - used) return false;
    used += n;
    return true;
  }
  void Give(uint64_t n) { used -= n; }
  uint64_t Room() const { return cap - used; }
};

// What the connections share; only the network thread touches it.
struct SessionSet {
  std::list<std::weak_ptr<Connection>> live;  // oldest first
  bool stopping = false;
  // Shared with the sessions, which give their share back when they end,
  // even after the listener is gone.
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>();
  std::shared_ptr<ClientSlots> slots;
  size_t max_connections = 0;
  std::string listen_host;
  FairPool* workers = nullptr;

  void Add(const std::shared_ptr<Connection>& connection) {
    Prune();
    live.push_back(connection);
  }
  void Prune() {
    live.remove_if([](const std::weak_ptr<Connection>& w) { return w.expired(); });
  }
  // Closes the oldest idle connection, one that proved nothing first;
  // false when none is idle.
  bool CloseOldestIdle() {
    for (bool proven : {false, true}) {
      for (auto& weak : live) {
        auto connection = weak.lock();
        if (connection && connection->Idle() && connection->Proven() == proven) {
          connection->Stop();
          return true;
        }
      }
    }
    return false;
  }
};

}  // namespace zori::local
