#pragma once

// Requests as handlers see them, answers as they give them, and the table
// that routes one to the other by method and path pattern.

#include <functional>
#include <map>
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

  static Reply Json(int status, const output::Value& value);
  static Reply Json(const output::Value& value) { return Json(200, value); }
  static Reply NoContent() { return Reply{204, "", "", {}, {}, {}, {}}; }
  static Reply Error(int status, std::string_view message);
};

// One request on its way through a handler.
struct Call {
  std::string method;
  std::string target;     // as received: escaped path and "?query"
  std::string raw_path;   // escaped, up to '?'
  std::string path;       // percent-decoded
  std::string raw_query;  // after '?', as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::map<std::string, std::string, std::less<>> params;  // from the route pattern
  std::optional<User> user;                                 // set for signed routes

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

enum class Access { kSigned, kPublic };

class Router {
 public:
  // `pattern` is a path of literal segments and {name} segments; a last
  // segment {name...} takes the rest of the path, slashes included. The
  // method "*" takes every method.
  void Add(std::string_view method, std::string_view pattern, Handler handler,
           Access access = Access::kSigned);
  void SetAuthenticator(Authenticator authenticator) { authenticator_ = std::move(authenticator); }

  // Finds the route, checks the signature and runs the handler. Unknown
  // paths answer 404, known paths with another method 405.
  Reply Dispatch(Call& call) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    Access access;
  };
  static bool Match(const Route& route, const std::vector<std::string>& segments,
                    std::map<std::string, std::string, std::less<>>* params);

  std::vector<Route> routes_;
  Authenticator authenticator_;
};

// Splits a decoded path into its segments ("/a//b" gives a, "", b).
std::vector<std::string> SplitPath(std::string_view path);

// Decodes %XX escapes; false when an escape is malformed.
bool PercentDecode(std::string_view text, bool plus_is_space, std::string* out);

// Fills the path and query members of `call` from its target; false when
// the target is malformed.
bool ParseTarget(Call& call);

// A whole JSON number that fits an int64; callers check its range.
std::optional<int64_t> WholeNumber(const output::Value& value);

}  // namespace zori::local
