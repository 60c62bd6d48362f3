// /projects/{project}/tunnels: named endpoints whose inbound requests go to
// a connector (`zori tunnel connect`) over a WebSocket, and from there to a
// service on the connector's machine. The records live in the database;
// which connectors are attached lives in the platform's TunnelHub.
//
// A tunnel is served on its own origin,
// http://<tunnel name>--<project id>.localhost:PORT/: anything there is
// relayed, without a signature, as the tunnel's public address would be on
// a hosted platform. Its public path /t/<project id>/<tunnel name>/ on the
// API's host redirects there (origins.h); the server routes both to the
// relay routes below.

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "local/api/fields.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

constexpr size_t kMaxTunnelName = 63;
constexpr size_t kMaxAddress = 300;

const Schema kTunnelSchema{"tunnels", {R"sql(
CREATE TABLE tunnels (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  redirect_address TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
) WITHOUT ROWID;
)sql"}};

// Names travel unescaped in the WebSocket path and the public path.
Result<std::string> CheckTunnelName(const std::string& name) {
  bool plain = !name.empty() && name.size() <= kMaxTunnelName &&
               name.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                   "0123456789_-") == std::string::npos;
  if (!plain) {
    return Refuse(400, "tunnel names are 1 to " + std::to_string(kMaxTunnelName) +
                           " letters, digits, '_' or '-'");
  }
  return name;
}

// HOST:PORT or [V6]:PORT, no scheme: the connector puts "http://" in front.
Result<std::string> CheckAddress(const std::string& address) {
  auto refuse = [&] {
    return Refuse(400,
                  "redirect_address must be HOST:PORT without a scheme, for example "
                  "127.0.0.1:5000 (got \"" +
                      Clip(address, 80) + "\")");
  };
  size_t colon = address.rfind(':');
  if (address.size() > kMaxAddress || colon == std::string::npos || colon == 0) return refuse();
  std::string_view host(address.data(), colon);
  std::string_view port(address.data() + colon + 1, address.size() - colon - 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return refuse();
    host = host.substr(1, host.size() - 2);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return refuse();
    }
  } else if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789.-_") != std::string_view::npos) {
    return refuse();
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return refuse();
  }
  return address;
}

// A tunnel row with the live state of its connector. Besides the shared
// public path, each tunnel has an origin of its own, so a page served by
// one tunnel (or a public file) cannot script another.
Value TunnelJson(Platform& platform, const Call& call, Value row) {
  Object& o = row.as_object();
  std::string project = o["project_id"].is_string() ? o["project_id"].as_string() : "";
  TunnelKey key{project, o["name"].as_string()};
  auto status = platform.tunnels().Status(key);
  o["connected"] = Value(status.has_value());
  o["connected_at"] = status ? Value(status->connected_at) : Value();
  o["client_ip"] = status ? Value(status->client_ip) : Value();
  o["public_path"] = Value("/t/" + project + "/" + key.name + "/");
  o["public_origin"] = Value("http://" + TunnelHostName(key) + PortOf(call));
  return row;
}

constexpr const char* kTunnelColumns =
    "SELECT project_id, name, redirect_address, created_at, updated_at FROM tunnels ";

Result<Value> TunnelRow(Platform& platform, const Call& call, const std::string& project_id,
                        const std::string& name) {
  ZORI_TRY_ASSIGN(auto row, platform.db().SelectOne(
                                std::string(kTunnelColumns) + "WHERE project_id = ? AND name = ?",
                                {project_id, name}));
  if (!row) return Refuse(404, "tunnel not found: " + name);
  return TunnelJson(platform, call, Value(std::move(*row)));
}

// A tunnel the caller may use, as OpenTunnel found it.
struct OpenedTunnel {
  ProjectAccess access;
  std::string name;
  Value tunnel;
};

Result<OpenedTunnel> OpenTunnel(Platform& platform, const Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto name, CheckTunnelName(call.Param("tunnel")));
  ZORI_TRY_ASSIGN(auto tunnel, TunnelRow(platform, call, access.id, name));
  return OpenedTunnel{access, name, std::move(tunnel)};
}

Result<Reply> List(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto rows, platform.db().Select(
                                 std::string(kTunnelColumns) + "WHERE project_id = ? ORDER BY name",
                                 {access.id}));
  output::Array list;
  for (auto& row : rows) list.push_back(TunnelJson(platform, call, Value(std::move(row))));
  return Reply::Json(Value(std::move(list)));
}

Result<Reply> Create(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto name, RequiredText(body, "name"));
  ZORI_TRY(CheckTunnelName(name));
  ZORI_TRY_ASSIGN(auto address, OptionalText(body, "redirect_address"));
  ZORI_TRY_ASSIGN(auto checked, CheckAddress(address.value_or("")));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string now = platform.NowText();
    ZORI_TRY_ASSIGN(
        auto inserted,
        db.Exec("INSERT INTO tunnels (project_id, name, redirect_address, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT (project_id, name) DO NOTHING",
                {access.id, name, checked, now, now}));
    if (inserted == 0) return Refuse(409, "tunnel already exists: " + name);
    ZORI_TRY(platform.Audit(call, access.id, "create_tunnel", "tunnel", name, "to " + checked));
    ZORI_TRY_ASSIGN(auto tunnel, TunnelRow(platform, call, access.id, name));
    return Reply::Json(201, tunnel);
  });
}

Result<Reply> Get(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto t, OpenTunnel(platform, call));
  return Reply::Json(t.tunnel);
}

Result<Reply> Update(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto t, OpenTunnel(platform, call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto address, OptionalText(body, "redirect_address"));
  if (!address) return Reply::Json(t.tunnel);
  ZORI_TRY_ASSIGN(auto checked, CheckAddress(*address));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // A connector already attached keeps the address it read at its start.
    ZORI_TRY(db.Exec(
        "UPDATE tunnels SET redirect_address = ?, updated_at = ? WHERE project_id = ? AND name = ?",
        {checked, platform.NowText(), t.access.id, t.name}));
    ZORI_TRY(platform.Audit(call, t.access.id, "update_tunnel", "tunnel", t.name, "to " + checked));
    ZORI_TRY_ASSIGN(auto tunnel, TunnelRow(platform, call, t.access.id, t.name));
    return Reply::Json(tunnel);
  });
}

Result<Reply> Delete(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto t, OpenTunnel(platform, call));
  auto reply = platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY(
        db.Exec("DELETE FROM tunnels WHERE project_id = ? AND name = ?", {t.access.id, t.name}));
    ZORI_TRY(platform.Audit(call, t.access.id, "delete_tunnel", "tunnel", t.name, ""));
    return Reply::Json(Value(Object{{"deleted", Value(true)}, {"name", Value(t.name)}}));
  });
  // Its connectors have nothing left to serve.
  if (reply) platform.tunnels().Close(TunnelKey{t.access.id, t.name});
  return reply;
}

// GET /projects/{project}/tunnels/{tunnel}/ws: the connector's dial, proven
// by its signed query. Accepted, the server turns the connection into the
// tunnel's WebSocket.
Result<Reply> Dial(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto user, platform.AuthenticateTunnelDial(call));
  call.user = std::move(user);
  ZORI_TRY_ASSIGN(auto t, OpenTunnel(platform, call));
  if (!EqualFoldAscii(call.Header("Upgrade"), "websocket")) {
    Reply reply = Reply::Error(426, "this is a tunnel's WebSocket endpoint; dial it as one");
    reply.headers.emplace_back("Upgrade", "websocket");
    return reply;
  }
  TunnelKey key{t.access.id, t.name};
  const User& me = call.Me();
  // Another user's connector holds the tunnel: replacing it takes all its
  // traffic, so it needs a role that may manage the project's tunnels, and
  // it is recorded.
  bool take_over = false;
  if (auto holder = platform.tunnels().Status(key); holder && holder->user_id != me.id) {
    if (static_cast<int>(t.access.role) < static_cast<int>(Role::kAdmin)) {
      return Refuse(403, "tunnel " + t.name +
                             " is served by another user's connector; taking it over needs the "
                             "admin or owner role in the project");
    }
    ZORI_TRY_ASSIGN(
        auto holder_row,
        platform.db().SelectOne("SELECT username FROM users WHERE id = ?", {holder->user_id}));
    std::string from =
        holder_row ? Value(std::move(*holder_row)).GetString("username") : holder->user_id;
    auto audited = platform.Transact([&](Database&) -> Result<Reply> {
      ZORI_TRY(
          platform.Audit(call, t.access.id, "take_over_tunnel", "tunnel", t.name, "from " + from));
      return Reply::NoContent();
    });
    ZORI_TRY(audited);
    take_over = true;
  }
  Reply reply;
  reply.status = 101;
  reply.attach_tunnel = TunnelDial{std::move(key), me.id, take_over};
  return reply;
}

// The tunnel's name as stored: browsers send a tunnel's own host name in
// lower case, so a name not found as written is looked for without case
// when that finds exactly one.
Result<std::optional<std::string>> StoredTunnelName(Platform& platform, const std::string& project,
                                                    const std::string& name) {
  // A connector attached under this very name dialled the stored record,
  // and deleting a tunnel or its project drops its connectors: no need to
  // ask the database on every relayed request.
  if (platform.tunnels().Serves(TunnelKey{project, name})) return name;
  ZORI_TRY_ASSIGN(auto rows,
                  platform.db().Select(
                      "SELECT name FROM tunnels WHERE project_id = ? AND name = ? COLLATE NOCASE",
                      {project, name}));
  std::vector<std::string> names;
  for (auto& row : rows) names.push_back(Value(std::move(row)).GetString("name"));
  if (std::find(names.begin(), names.end(), name) != names.end()) return name;
  if (names.size() == 1) return names.front();
  return std::nullopt;
}

// Anything under /t/{project}/{tunnel}, or on the tunnel's own origin:
// handed to the server to relay.
Result<Reply> Public(Platform& platform, Call& call) {
  const std::string& project = call.Param("project");
  ZORI_TRY_ASSIGN(auto name, StoredTunnelName(platform, project, call.Param("tunnel")));
  if (!name) return Refuse(404, "no tunnel " + call.Param("tunnel") + " in project " + project);
  // The path behind the prefix, as it arrived (escaped): "/t", project and
  // tunnel are the first three segments.
  size_t at = 0;
  for (int i = 0; i < 3 && at != std::string::npos; ++i) at = call.raw_path.find('/', at + 1);
  Reply reply;
  reply.relay = RelayTarget{TunnelKey{project, *name},
                            at == std::string::npos ? "/" : call.raw_path.substr(at)};
  return reply;
}

}  // namespace

void RegisterTunnels(Router& router, Platform& platform) {
  platform.AddSchema(kTunnelSchema);
  platform.OnProjectDeleted([&](const std::string& id) { platform.tunnels().CloseProject(id); });
  const std::string tunnels = "/projects/{project}/tunnels";
  const std::string tunnel = tunnels + "/{tunnel}";
  router.Add("GET", tunnels, [&](Call& c) { return List(platform, c); });
  router.Add("POST", tunnels, [&](Call& c) { return Create(platform, c); });
  router.Add("GET", tunnel, [&](Call& c) { return Get(platform, c); });
  router.Add("PATCH", tunnel, [&](Call& c) { return Update(platform, c); });
  router.Add("DELETE", tunnel, [&](Call& c) { return Delete(platform, c); });
  router.Add(
      "GET", tunnel + "/ws", [&](Call& c) { return Dial(platform, c); }, Admission::kPublic);
  auto relay = [&](Call& c) { return Public(platform, c); };
  router.Add("*", "/t/{project}/{tunnel}", relay, Admission::kRelay);
  router.Add("*", "/t/{project}/{tunnel}/{rest...}", relay, Admission::kRelay);
}

}  // namespace zori::local
