#pragma once

// The connectors attached to tunnels and the requests waiting for their
// answers. A request that reaches a tunnel's public path goes out as one
// JSON message on the tunnel's WebSocket with an id of ours; the connector
// answers with a message that carries the same id, in any order.
//
// Everything here runs on the server's one thread; the WebSockets
// themselves belong to the server, which sees them as `TunnelLink`s.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/api_error.h"
#include "local/router.h"

namespace zori::local {

// One connector's WebSocket, as the hub uses it.
class TunnelLink {
 public:
  virtual ~TunnelLink() = default;
  // Queues one text message.
  virtual void Send(std::string message) = 0;
  // Drops the connection; the link detaches itself once it is gone.
  virtual void Close() = 0;
};

// An inbound request for a tunnel, as received.
struct RelayRequest {
  std::string method;
  std::string path;   // escaped, behind the tunnel's public prefix; "/" at least
  std::string query;  // escaped, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string client_ip;
};

class TunnelHub {
 public:
  using Done = std::function<void(Reply)>;

  struct LinkStatus {
    std::string connected_at;
    std::string client_ip;
  };

  // A connector came up for `key`. With several on one tunnel the newest
  // takes the requests; when it goes, the one before it takes over.
  void Attach(const TunnelKey& key, std::shared_ptr<TunnelLink> link, std::string client_ip);
  // A connector went away: its unanswered requests are answered with 502.
  // Harmless for a link that is not attached.
  void Detach(const TunnelLink* link);
  // One message from a connector: an answer to one of the requests sent on
  // that link. Anything else is dropped.
  void Received(const TunnelLink* link, std::string_view message);

  // Sends `request` to the tunnel's connector; `done` gets the answer (or a
  // 502 when the connector goes away first). The id, to Cancel with, or 502
  // when no connector is attached.
  Result<std::string> Relay(const TunnelKey& key, const RelayRequest& request, Done done);
  // Forgets a request; its `done` is not called.
  void Cancel(const std::string& id);

  std::optional<LinkStatus> Status(const TunnelKey& key) const;
  // The tunnel (or every tunnel of a project) is gone: its connectors are
  // dropped.
  void Close(const TunnelKey& key);
  void CloseProject(const std::string& project_id);

  size_t pending() const { return pending_.size(); }

 private:
  struct Attached {
    TunnelKey key;
    std::shared_ptr<TunnelLink> link;
    LinkStatus status;
  };
  struct Pending {
    const TunnelLink* link;
    Done done;
  };
  void CloseWhere(const std::function<bool(const TunnelKey&)>& gone);

  std::vector<Attached> links_;  // oldest first
  std::map<std::string, Pending, std::less<>> pending_;
};

// The message a connector receives for `request`.
std::string EncodeRelayRequest(std::string_view id, const RelayRequest& request);

// The HTTP answer carried by a connector's message, with its id; nullopt
// when the message is not an answer.
std::optional<std::pair<std::string, Reply>> DecodeRelayAnswer(std::string_view message);

}  // namespace zori::local
