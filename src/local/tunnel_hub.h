#pragma once

// The connectors attached to tunnels and the requests waiting for their
// answers. A request that reaches a tunnel's public path goes out as one
// JSON message on the tunnel's WebSocket with an id of ours; the connector
// answers with a message that carries the same id, in any order.
//
// Everything here runs on the server's one thread; the WebSockets
// themselves belong to the server, which sees them as `TunnelLink`s.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/api_error.h"
#include "local/clock.h"
#include "local/router.h"

namespace zori::local {

// The cookie that lets a browser into the dashboard; never relayed.
inline constexpr std::string_view kDashboardCookie = "zori_dashboard";

// One connector's WebSocket, as the hub uses it.
class TunnelLink {
 public:
  virtual ~TunnelLink() = default;
  // Queues one text message.
  virtual void Send(std::string message) = 0;
  // Ends the connection, telling the connector why in the close frame when
  // `reason` is not empty; the link detaches itself once it is gone.
  virtual void Close(std::string_view reason) = 0;
};

// The most a connector's answer may carry in its body, by default. Answers
// are buffered whole, so this is memory spent per request in flight.
constexpr uint64_t kDefaultRelayAnswerLimit = uint64_t{64} << 20;

// An inbound request for a tunnel, as received.
struct RelayRequest {
  std::string method;
  std::string path;   // escaped, behind the tunnel's public prefix; "/" at least
  std::string query;  // escaped, without '?'
  std::vector<std::pair<std::string, std::string>> headers;
  // Not owned: a large body is encoded straight from where it was read.
  std::string_view body;
  std::string client_ip;
  std::string host;   // the Host the caller asked for
  uint16_t port = 0;  // the port of ours the caller connected to; 0 for none
};

// One request relayed (or refused) on a tunnel, as the dashboard lists it.
struct RelayRecord {
  std::string method;
  std::string path;  // escaped, without the query (which may hold secrets)
  int status = 0;
  std::string at;  // when it arrived, in UTC
  int64_t duration_ms = 0;
};

class TunnelHub {
 public:
  using Done = std::function<void(Reply)>;
  // The most recent relayed requests kept per tunnel.
  static constexpr size_t kRecentRelays = 50;

  struct LinkStatus {
    std::string connected_at;
    std::string client_ip;
    std::string user_id;  // whose connector it is
  };

  // A connector of `user_id` came up for `key`. With several on one tunnel
  // the newest takes the requests; when it goes, the one before it takes
  // over. Connectors of other users on the tunnel are closed when
  // `take_over` allows it; otherwise the new one is refused (false) and is
  // the caller's to close.
  bool Attach(const TunnelKey& key, std::shared_ptr<TunnelLink> link, std::string client_ip,
              std::string user_id, bool take_over);
  // A connector went away: its unanswered requests are answered with 502,
  // saying `why` when given. Harmless for a link that is not attached.
  void Detach(const TunnelLink* link, std::string_view why = {});
  // One message from a connector: an answer to one of the requests sent on
  // that link. Anything else is dropped.
  void Received(const TunnelLink* link, std::string_view message);

  // Sends `request` to the tunnel's connector; `done` gets the answer (or a
  // 502 when the connector goes away first). The id, to Cancel with, or 502
  // when no connector is attached.
  Result<std::string> Relay(const TunnelKey& key, const RelayRequest& request, Done done);
  // Forgets a request that got no answer in time (recorded as 504); its
  // `done` is not called.
  void Cancel(const std::string& id);

  std::optional<LinkStatus> Status(const TunnelKey& key) const;
  // Whether a connector is attached to exactly this tunnel (its name as
  // stored: a dial names the tunnel's record).
  bool Serves(const TunnelKey& key) const;
  // The tunnel's last relayed requests with their answers' statuses, newest
  // first; at most kRecentRelays.
  std::vector<RelayRecord> Recent(const TunnelKey& key) const;
  // The tunnel (or every tunnel of a project) is gone: its connectors are
  // dropped.
  void Close(const TunnelKey& key);
  void CloseProject(const std::string& project_id);

  size_t pending() const { return pending_.size(); }

  // Runs `task` on the network thread, which owns the hub, from any other
  // thread (the cron runner's); false when no server runs, before it
  // starts or once it stopped.
  bool RunOnNetwork(std::function<void()> task);
  // The server sets how to reach its thread while it runs, and clears it
  // (an empty function) before it returns.
  void SetNetwork(std::function<void(std::function<void()>)> post);
  // The clock that dates attachments; the platform hands the hub its own.
  void SetClock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }

  // The largest answer body a connector may send; larger answers fail
  // with 502 and cost the connector its connection.
  uint64_t answer_limit() const { return answer_limit_; }
  void set_answer_limit(uint64_t bytes) { answer_limit_ = bytes; }
  // The WebSocket message size that fits such an answer in Base64 with
  // room for its headers.
  uint64_t message_limit() const;

 private:
  struct Attached {
    TunnelKey key;
    std::shared_ptr<TunnelLink> link;
    LinkStatus status;
  };
  struct Pending {
    const TunnelLink* link;
    Done done;
    TunnelKey key;
    RelayRecord record;
    std::chrono::steady_clock::time_point started;
  };
  using RecentKey = std::pair<std::string, std::string>;  // project id, tunnel name
  void CloseWhere(const std::function<bool(const TunnelKey&)>& gone, std::string_view why);
  void Remember(const TunnelKey& key, RelayRecord record);
  // Records the answer's status of a request that is done.
  void Finish(Pending& pending, int status);

  std::shared_ptr<const Clock> clock_ = std::make_shared<SystemClock>();
  std::vector<Attached> links_;  // oldest first
  std::map<std::string, Pending, std::less<>> pending_;
  // Only the network thread touches the hub, so this needs no lock either.
  std::map<RecentKey, std::deque<RelayRecord>> recent_;
  uint64_t answer_limit_ = kDefaultRelayAnswerLimit;
  uint64_t next_id_ = 0;  // drawn at the first request
  std::mutex network_mutex_;
  std::function<void(std::function<void()>)> post_;
};

// The headers `request` is passed on with, through a tunnel or to a local
// service: hop-by-hop ones, those its Connection header names, Host and
// the caller's own forwarding headers (every X-Forwarded-*, Forwarded,
// X-Real-IP, True-Client-IP, X-Client-IP) dropped; repeated names joined
// into one value; X-Forwarded-For, -Proto, -Host and -Port, X-Real-IP and
// Forwarded (for=, proto=, host=) set by us from what we saw.
std::vector<std::pair<std::string, std::string>> ForwardHeaders(const RelayRequest& request);
// An answer's headers without the hop-by-hop ones and those its
// Connection header names.
std::vector<std::pair<std::string, std::string>> EndToEndHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers);

// The message a connector receives for `request`, with the body's Base64
// written straight into it.
std::string EncodeRelayRequest(std::string_view id, const RelayRequest& request);

// The HTTP answer carried by a connector's message, with its id; nullopt
// when the message is not an answer. An answer that cannot be passed on
// as it is (bad status, a header name that is not a token, a value with a
// line break or NUL, headers or body over their limits) becomes a 502.
std::optional<std::pair<std::string, Reply>> DecodeRelayAnswer(
    std::string_view message, uint64_t answer_limit = kDefaultRelayAnswerLimit);

// The tunnel that a Host header names by its own origin,
// "<tunnel>--<project>.localhost" with any port, as browsers send it (in
// lower case). nullopt for every other host.
std::optional<TunnelKey> RouteTunnelHost(std::string_view host);
// The host part of a tunnel's own origin.
std::string TunnelHostName(const TunnelKey& key);

}  // namespace zori::local
