#pragma once

// Forwarding of relayed requests to the local service: one asynchronous
// HTTP exchange per request on the connector's loop, with a pool of
// kept-alive local connections shared by all tunnels.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/dial.h"
#include "tunnel/messages.h"

namespace zori::tunnel {

inline constexpr std::chrono::seconds kLocalTimeout{30};

// What a relayed request becomes before anything is sent: its method
// (GET when empty), the target on the redirect address, its body decoded
// (none when not Base64) and its headers under canonical names, one entry
// per name in name order. The error is the reason the request cannot be
// created: a path that does not begin with "/", a target that leaves the
// redirect address, a method or header that would break the request head.
struct LocalRequest {
  std::string method;
  client::Url url;
  client::Headers headers;
  std::string body;
};
Expected<LocalRequest> BuildLocalRequest(const tunnelRequest& req,
                                         const std::string& redirectAddress);

// Idle connections to local services, by scheme and address. A connection
// comes back here only after a complete exchange that both sides agreed to
// keep alive.
class ConnectionPool {
 public:
  struct Conn {
    std::string key;
    std::unique_ptr<client::Stream> stream;
    bool via_forward_proxy = false;
    std::string proxy_authorization;
    bool reused = false;
    std::chrono::steady_clock::time_point idle_since;
  };

  // A live idle connection for `key`, or null. Connections the peer has
  // closed, or that sat idle too long, are dropped on the way.
  std::unique_ptr<Conn> Take(const std::string& key);
  void Put(std::unique_ptr<Conn> conn);

 private:
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

// The time limits of the local requests in flight. Each is as long as the
// others, so they end in the order they began: one timer, armed for the
// oldest, serves them all, rather than a timer per request and a system
// call to move the kernel's at each.
class Deadlines {
 public:
  explicit Deadlines(boost::asio::io_context& ioc);

  struct Entry {
    std::chrono::steady_clock::time_point at;
    std::function<void()> expire;
  };
  using Ticket = std::list<Entry>::iterator;

  // `expire` runs once `at` has passed, unless the ticket is dropped first.
  Ticket Add(std::chrono::steady_clock::time_point at, std::function<void()> expire);
  void Drop(Ticket ticket);
  size_t size() const { return entries_.size(); }

 private:
  void Arm();
  void Fired();

  boost::asio::steady_timer timer_;
  std::list<Entry> entries_;  // soonest first
  bool armed_ = false;
};

class Forwarder {
 public:
  using Done = std::function<void(tunnelResponse)>;

  Forwarder(boost::asio::io_context& ioc, std::chrono::milliseconds timeout = kLocalTimeout);

  // Performs `req` against the redirect address and calls `done` with the
  // answer, or with a 502 error answer, in every case. Nothing is printed.
  void forwardRequest(tunnelRequest req, const std::string& redirectAddress, Done done);
  // The same for a request whose body was decoded as its message was read
  // (its `Body` is empty).
  void forwardRequest(tunnelRequest req, std::string body, const std::string& redirectAddress,
                      Done done);

  ConnectionPool& pool() { return pool_; }

 private:
  boost::asio::io_context& ioc_;
  std::chrono::milliseconds timeout_;
  ConnectionPool pool_;
  Deadlines deadlines_;
};

}  // namespace zori::tunnel
