#pragma once

// Requests as handlers see them, answers as they give them, and the table
// that routes one to the other by method and path pattern.

#include <chrono>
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
#include "output/json.h"

namespace zori::local {

// The signed-in caller.
struct User {
  std::string id;
  std::string username;
  bool is_admin = false;
};

// A tunnel of a project, as the tunnel routes and the server name it.
struct TunnelKey {
  std::string project_id;
  std::string name;
  bool operator==(const TunnelKey&) const = default;
};

// A connector's accepted dial: whose it is, and whether it may replace
// another user's connector on the tunnel.
struct TunnelDial {
  TunnelKey tunnel;
  std::string user_id;
  bool take_over = false;
};

// A request to pass on through a tunnel, with the path (escaped) that the
// connector's local service is to see.
struct RelayTarget {
  TunnelKey tunnel;
  std::string path;
};

// A request to pass on to a service running on this machine, with the
// path (escaped) it is to see.
struct ProxyTarget {
  std::string host;
  uint16_t port = 0;
  std::string path;
};

struct Reply;

// An answer that another thread gives later (a cron run that ends): the
// server calls `start` on its own thread with `answer`, which may be
// called from any thread and takes effect once. When `timeout` passes
// first, `on_timeout` gives the answer, on the server's thread. Nothing
// waits meanwhile but the connection.
struct LaterReply {
  std::function<void(std::function<void(Reply)> answer)> start;
  std::chrono::milliseconds timeout{0};
  std::function<Reply()> on_timeout;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this file's content, sent from disk.
  std::string file;
  // Answers the server gives itself, later: a tunnel dial it accepts as a
  // WebSocket, or a request it relays to the tunnel's connector.
  std::optional<TunnelDial> attach_tunnel;
  std::optional<RelayTarget> relay;
  // Or one it passes on to a local service.
  std::optional<ProxyTarget> proxy;
  // Or one that comes later.
  std::shared_ptr<LaterReply> later;

  static Reply Json(int status, const output::Value& value);
  static Reply Json(const output::Value& value) { return Json(200, value); }
  static Reply NoContent() { return Reply{204, "", "", {}, {}, {}, {}, {}, {}}; }
  static Reply Error(int status, std::string_view message);
};

// A request's body: bytes in memory, or an upload that was written to a
// temporary file and is mapped read-only (its pages are the file's, not the
// heap's). Handlers read it as a string_view either way.
class Body {
 public:
  Body() = default;
  Body(std::string bytes) : bytes_(std::move(bytes)) {}
  Body(const char* bytes) : bytes_(bytes) {}
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  // A copy holds the bytes in memory.
  Body(const Body& other) : bytes_(other.view()) {}
  Body& operator=(const Body& other) {
    if (this != &other) *this = Body(std::string(other.view()));
    return *this;
  }
  ~Body();

  // Maps the first `size` bytes of the open file `fd` (which stays the
  // caller's); false when that fails.
  bool MapFile(int fd, size_t size);

  std::string_view view() const {
    return mapped_ ? std::string_view(static_cast<const char*>(mapped_), mapped_size_)
                   : std::string_view(bytes_);
  }
  operator std::string_view() const { return view(); }
  bool empty() const { return view().empty(); }
  size_t size() const { return view().size(); }
  const char* data() const { return view().data(); }
  std::string str() const { return std::string(view()); }

 private:
  void Unmap();
  std::string bytes_;
  void* mapped_ = nullptr;
  size_t mapped_size_ = 0;
};

// One request on its way through a handler.
struct Call {
  std::string method;
  std::string target;     // as received: escaped path and "?query"
  std::string raw_path;   // escaped, up to '?'
  std::string path;       // percent-decoded
  std::string raw_query;  // after '?', as received
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
  std::map<std::string, std::string, std::less<>> params;  // from the route pattern
  std::optional<User> user;                                // set for signed routes

  // A decoded query parameter (the last one of that name), or empty.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // First header of that name, compared without case, or empty.
  std::string Header(std::string_view name) const;
  const std::string& Param(std::string_view name) const;
  // The body as a JSON object; anything else is refused with 400.
  Result<output::Value> JsonObject() const;
  // The signed-in user; only signed routes call it.
  const User& Me() const { return *user; }

  std::vector<std::pair<std::string, std::string>> query_pairs;
};

using Handler = std::function<Result<Reply>(Call&)>;
// Checks a call's signature and says who made it.
using Authenticator = std::function<Result<User>(const Call&)>;

// The port the caller reached this server on, from its Host header, with
// its colon; empty when the Host names none.
std::string PortOf(const Call& call);

// Who may reach a route: signed calls only, or anyone. Public routes take
// small bodies only; relays to a tunnel or a domain are public and take
// bodies as large as signed routes do.
enum class Admission { kSigned, kPublic, kRelay };

// Which thread runs a route's handler. Handlers that may take a while
// (project SQL, uploads, large values, pages drawn from the databases) run
// on the worker threads, shared out between users, so that the network
// thread keeps answering everyone else. They may use the databases (each
// serialises its own use) and files, but not the tunnel hub, which belongs
// to the network thread.
enum class RunsOn { kNetworkThread, kWorkers };

// What the server needs to know about a request's route once its header
// is in, before it reads the body.
struct RouteInfo {
  bool found = false;  // false: the request ends in 404 or 405
  Admission admission = Admission::kPublic;
  bool on_workers = false;  // runs on a worker thread, not the network thread
  uint64_t body_limit = 0;  // the largest body it takes; 0: as the server says
};

class Router {
 public:
  // `pattern` is a path of literal segments and {name} segments; a last
  // segment {name...} takes the rest of the path, slashes included. The
  // method "*" takes every method.
  void Add(std::string_view method, std::string_view pattern, Handler handler,
           Admission admission = Admission::kSigned, RunsOn runs_on = RunsOn::kNetworkThread);
  void SetAuthenticator(Authenticator authenticator) { authenticator_ = std::move(authenticator); }
  // The part of the signature check that needs no body (a known user, a
  // timestamp in the window): run before a signed route's body is read.
  void SetHeaderCheck(Authenticator check) { header_check_ = std::move(check); }
  // Caps the body of the route added with exactly this method and pattern
  // below the server's own limit, so a body it would refuse anyway is
  // refused (413) before it is read; false when there is no such route.
  bool LimitBody(std::string_view method, std::string_view pattern, uint64_t bytes);

  RouteInfo Inspect(const Call& call) const;
  // Checks the headers of a signed call without its body.
  Result<User> CheckHeaders(const Call& call) const;

  // Finds the route, checks the signature and runs the handler. Unknown
  // paths answer 404, known paths with another method 405.
  Reply Dispatch(Call& call) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    Admission admission;
    RunsOn runs_on;
    uint64_t body_limit = 0;
  };
  const Route* Find(const Call& call, std::vector<std::string>* allowed,
                    std::map<std::string, std::string, std::less<>>* params) const;
  static bool Match(const Route& route, const std::vector<std::string>& segments,
                    std::map<std::string, std::string, std::less<>>* params);

  std::vector<Route> routes_;
  Authenticator authenticator_;
  Authenticator header_check_;
};

// Splits a decoded path into its segments ("/a//b" gives a, "", b).
std::vector<std::string> SplitPath(std::string_view path);

// Fills the path and query members of `call` from its target; false when
// the target is malformed.
bool ParseTarget(Call& call);

// A whole JSON number that fits an int64; callers check its range.
std::optional<int64_t> WholeNumber(const output::Value& value);

}  // namespace zori::local
