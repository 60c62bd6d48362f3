// /projects/{project}/services: container services and their deployments.
// A service's configuration is stored for real, and every deploy, start,
// stop and restart is recorded. No container runs on this machine, so a
// deployment ends at once with the status "not_run_locally"; its logs are
// the platform's own events for it, never invented container output. A
// service that the developer runs here themselves (zori-local --service,
// or a connected tunnel of its name) says so, with the address it runs at.

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/hex.h"
#include "base/iso_time.h"
#include "base/sha256.h"
#include "local/api/fields.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// 63 is the longest label DNS allows.
constexpr size_t kMaxServiceName = 63;
constexpr size_t kMaxImage = 512;
constexpr size_t kMaxEnvVars = 200;
constexpr size_t kMaxEnvName = 256;
// Applies to each value by itself, in bytes. With 200 variables the values of one service can come
// to 200 * 32768 = 6553600 bytes.
constexpr size_t kMaxEnvValue = 32 * 1024;
constexpr int64_t kMaxPort = 65535;
// Both the longest lifetime in seconds and the one used when the request names none.
constexpr int64_t kMaxTokenTtl = 3600;
constexpr int64_t kDefaultTail = 100;
constexpr int64_t kMaxTail = 10000;
// Each byte becomes two hex digits, so the random part of a token is 64 characters long.
constexpr size_t kTokenBytes = 32;

// Of these statuses, "created", "not_run_locally" and "stopped" are stored in the services table.
// "running_locally" is never stored: RunningHere puts it over the stored status when answering.
constexpr std::string_view kNeverDeployed = "created";
constexpr std::string_view kNotRun = "not_run_locally";
constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kRunningHere = "running_locally";
constexpr std::string_view kNotRunWhy = "zori-local records deployments but runs no containers";

// Deployments copy the image, port, access mode and daemon flag, so later changes to the service
// leave past records as they were; the environment is not copied. The growing seq gives the order
// even where times are equal. Deleting a project or a service takes the dependent rows along,
// which SQLite does only on connections with foreign keys enabled.
const Schema kServiceSchema{"services", {R"sql(
CREATE TABLE services (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  image TEXT NOT NULL,
  env TEXT NOT NULL,
  port INTEGER NOT NULL,
  access_mode TEXT NOT NULL CHECK (access_mode IN ('public', 'private', 'internal')),
  daemon INTEGER NOT NULL,
  status TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
) WITHOUT ROWID;
CREATE TABLE service_deployments (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  service TEXT NOT NULL,
  image TEXT NOT NULL,
  port INTEGER NOT NULL,
  access_mode TEXT NOT NULL,
  daemon INTEGER NOT NULL,
  status TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_by TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  FOREIGN KEY (project_id, service) REFERENCES services(project_id, name) ON DELETE CASCADE
);
CREATE INDEX service_deployments_by_service ON service_deployments(project_id, service, seq);
CREATE TABLE service_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL,
  service TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  line TEXT NOT NULL,
  FOREIGN KEY (project_id, service) REFERENCES services(project_id, name) ON DELETE CASCADE
);
CREATE INDEX service_events_by_service ON service_events(project_id, service, seq);
CREATE TABLE service_tokens (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  service TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at_s INTEGER NOT NULL,
  FOREIGN KEY (project_id, service) REFERENCES services(project_id, name) ON DELETE CASCADE
);
)sql"}};

// Ends inside the WHERE clause: callers append "AND ..." or "ORDER BY ..." and must bind the
// project id first. The subquery picks the deployment with the highest seq, and gives NULL for a
// service never deployed, which Lifecycle tests for.
constexpr const char* kServiceColumns =
    "SELECT s.name, s.image, s.env, s.port, s.access_mode, s.daemon, s.status, s.created_by, "
    "s.created_at, s.updated_at, (SELECT d.id FROM service_deployments d "
    "WHERE d.project_id = s.project_id AND d.service = s.name ORDER BY d.seq DESC LIMIT 1) "
    "AS last_deployment FROM services s WHERE s.project_id = ? ";

// Has no WHERE clause; each caller appends its own, after the trailing space.
constexpr const char* kDeploymentColumns =
    "SELECT id, service, image, port, access_mode, daemon, status, detail, created_by, "
    "started_at, finished_at FROM service_deployments ";

// Every status other than "created" and "stopped" gets the explanation that nothing is run.
// "running_locally" does not come through here, since RunningHere writes its own detail.
std::string_view StatusDetail(std::string_view status) {
  if (status == kNeverDeployed) return "never deployed";
  if (status == kStopped) return "stopped on request";
  return kNotRunWhy;
}

// A service row as the API shows it. No container serves it, so it has no
// URL unless it runs here otherwise (RunningHere).
Value ServiceJson(Value row) {
  Object& o = row.as_object();
  // The environment is stored as JSON text. A value that is not text, does not parse or is not an
  // object is shown as an empty object, so one bad row does not fail the whole answer.
  auto env = output::ParseJSON(o["env"].is_string() ? o["env"].as_string() : "{}");
  o["env"] = env && env->is_object() ? std::move(*env) : Value(Object{});
  o["url"] = Value("");
  o["status_detail"] = Value(StatusDetail(o["status"].is_string() ? o["status"].as_string() : ""));
  // The table keeps the daemon flag as an integer, while the API shows true or false. Deploy
  // depends on this when it reads the flag with as_bool.
  Booleans(row, {"daemon"});
  return row;
}

Value DeploymentJson(Value row) {
  Booleans(row, {"daemon"});
  return row;
}

// Milliseconds as a UTC time with its milliseconds, so that events of one
// second keep their order when read.
std::string MsText(int64_t ms) {
  // For 1714564800042 the whole seconds give "2024-05-01T12:00:00Z", the last character is cut off
  // and ".042Z" is appended, which makes "2024-05-01T12:00:00.042Z".
  std::string seconds = Platform::TimeText(ms / 1000);
  char fraction[16];
  // The padding to three digits matters: 42 ms written as ".42" would read as 420 ms.
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(ms % 1000));
  return seconds.substr(0, seconds.size() - 1) + fraction;
}

// Service names become host names on a real platform: DNS labels.
Result<std::string> CheckServiceName(const std::string& name) {
  // The test for an empty name must come first, because front() and back() are undefined on an
  // empty string. The cast is needed because islower is undefined for negative char values.
  // "web-1" passes; "1web", "Web" and "web-" do not.
  bool label = !name.empty() && name.size() <= kMaxServiceName &&
               std::islower(static_cast<unsigned char>(name.front())) && name.back() != '-' &&
               name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  if (!label) {
    return Refuse(400, "service names are 1 to " + std::to_string(kMaxServiceName) +
                           " lowercase letters, digits or '-', starting with a letter and not "
                           "ending with '-'");
  }
  return name;
}

Result<std::string> CheckImage(const std::string& image) {
  // Checks only the length, the first character and the alphabet. The parts of the reference are
  // not taken apart, and nothing looks up whether the image exists.
  bool reference = !image.empty() && image.size() <= kMaxImage &&
                   std::isalnum(static_cast<unsigned char>(image.front())) &&
                   image.find_first_not_of(
                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                       "0123456789._-:/@") == std::string::npos;
  if (!reference) {
    return Refuse(400, "image must be an image reference: 1 to " + std::to_string(kMaxImage) +
                           " letters, digits, '.', '_', '-', ':', '/' or '@'");
  }
  return image;
}

// An underscore may come first, a digit may not: "_A1" passes and "1A" does not. The test for an
// empty name guards front().
bool IsEnvName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxEnvName &&
         !std::isdigit(static_cast<unsigned char>(name.front())) &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
             "0123456789_") == std::string_view::npos;
}

// Keeps three cases apart: an absent or null env gives an empty optional, meaning no change; an
// empty object is a real value that clears the environment; anything invalid is a refusal.
Result<std::optional<Object>> OptionalEnv(const Value& body) {
  const Value& env = body["env"];
  if (env.is_null()) return std::optional<Object>();
  if (!env.is_object()) return Refuse(400, "env must be an object of names to text values");
  if (env.as_object().size() > kMaxEnvVars) {
    return Refuse(400, "env holds more than " + std::to_string(kMaxEnvVars) + " variables");
  }
  for (const auto& [name, value] : env.as_object()) {
    // The name is checked before the value, so the messages below can quote it whole: by then it
    // is at most 256 characters. An invalid name may be of any length and is clipped. No message
    // quotes a value.
    if (!IsEnvName(name)) {
      return Refuse(400, "env name not valid: " + Clip(name, 64) +
                             " (letters, digits and '_', not starting with a digit)");
    }
    if (!value.is_string()) return Refuse(400, "env value of " + name + " must be text");
    if (value.as_string().size() > kMaxEnvValue) {
      return Refuse(400, "env value of " + name + " is longer than " +
                             std::to_string(kMaxEnvValue) + " bytes");
    }
  }
  return std::optional<Object>(env.as_object());
}

// Absent or null means unset, which callers must tell from false. Numbers and text such as 1 or
// "true" are refused, not converted.
Result<std::optional<bool>> OptionalBool(const Value& body, std::string_view key) {
  const Value& value = body[key];
  if (value.is_null()) return std::optional<bool>();
  if (!value.is_bool()) return Refuse(400, std::string(key) + " must be true or false");
  return std::optional<bool>(value.as_bool());
}

// What a create, update or deploy body may set; absent members keep what
// the service has.
struct Config {
  std::optional<std::string> image;
  // Replaces the whole environment when set; variables are not merged one by one.
  std::optional<Object> env;
  std::optional<int64_t> port;  // 0: no container port
  std::optional<std::string> access_mode;
  std::optional<bool> daemon;

  // Tests whether members were given, not what they hold: port 0, daemon false and an empty env
  // all count as changes.
  bool empty() const { return !image && !env && !port && !access_mode && !daemon; }
};

// Shared by create, update and deploy, so all three accept the same values. It demands nothing:
// CreateService checks by itself that an image is present.
Result<Config> ReadConfig(const Value& body) {
  Config config;
  ZORI_TRY_ASSIGN(auto image, OptionalText(body, "image"));
  if (image) {
    // Called only for its refusal; the text moved into config is the one from the body.
    ZORI_TRY(CheckImage(*image));
    config.image = std::move(*image);
  }
  ZORI_TRY_ASSIGN(auto env, OptionalEnv(body));
  config.env = std::move(env);
  ZORI_TRY_ASSIGN(auto port, OptionalInt(body, "port"));
  // 0 passes and is kept as a set value, so an update can take a port away, while an absent port
  // leaves the old one.
  if (port && (*port < 0 || *port > kMaxPort)) {
    return Refuse(400, "port must be between 0 (none) and " + std::to_string(kMaxPort));
  }
  config.port = port;
  ZORI_TRY_ASSIGN(auto access, OptionalText(body, "access_mode"));
  if (access && *access != "public" && *access != "private" && *access != "internal") {
    return Refuse(400, "access_mode must be public, private or internal");
  }
  config.access_mode = std::move(access);
  ZORI_TRY_ASSIGN(auto daemon, OptionalBool(body, "daemon"));
  config.daemon = daemon;
  return config;
}

// The change in words, for the audit log and the service's events. Only
// the names of environment variables: their values are often secrets.
std::string ConfigText(const Config& config) {
  std::vector<std::string> parts;
  if (config.image) parts.push_back("image " + *config.image);
  if (config.env) {
    // Lists the names in the object's order: variables A and B give "env A, B", and an empty
    // object gives "env (none)", which shows that the environment was cleared.
    std::string names;
    for (const auto& [name, value] : *config.env) names += (names.empty() ? "" : ", ") + name;
    parts.push_back("env " + (names.empty() ? std::string("(none)") : names));
  }
  if (config.port) {
    parts.push_back(*config.port == 0 ? std::string("no port")
                                      : "port " + std::to_string(*config.port));
  }
  if (config.access_mode) parts.push_back("access " + *config.access_mode);
  if (config.daemon) parts.push_back(*config.daemon ? "daemon" : "not a daemon");
  std::string text;
  // Joins the parts with "; ", for example "image app:2; port 8080; not a daemon". A config with
  // nothing set gives empty text.
  for (const std::string& part : parts) text += (text.empty() ? "" : "; ") + part;
  return text;
}

// Where the service runs on this machine, when it does: its status says
// so and its URL is the local address (or, behind a tunnel, the address
// the tunnel's connector forwards to).
Value RunningHere(Platform& platform, const std::string& project_id, Value service) {
  Object& o = service.as_object();
  std::string name = o["name"].is_string() ? o["name"].as_string() : "";
  ServiceRoute route =
      platform.services().Route(platform.tunnels(), platform.db(), project_id, name);
  // Without a local route the service goes back unchanged, with its stored status and the empty
  // URL from ServiceJson.
  if (route.kind == ServiceRoute::Kind::kNone) return service;
  // Changes only the answer. The row keeps its own status, such as "stopped", which shows again
  // once the route is gone.
  o["status"] = Value(kRunningHere);
  if (route.kind == ServiceRoute::Kind::kAddress) {
    o["url"] = Value("http://" + route.address.Text());
    o["status_detail"] = Value("runs at " + route.address.Text() + " (zori-local --service)");
  } else {
    auto tunnel = platform.db().SelectOne(
        "SELECT redirect_address FROM tunnels WHERE project_id = ? AND name = ?",
        {project_id, name});
    // A failed query, a missing tunnel row and an empty address all end as empty text. The URL is
    // then empty too, but the status still says that the service runs here.
    std::string address =
        tunnel && *tunnel ? Value(std::move(**tunnel)).GetString("redirect_address") : "";
    o["url"] = Value(address.empty() ? "" : "http://" + address);
    o["status_detail"] = Value("reached through the connector of tunnel " + name);
  }
  return service;
}

Result<Value> ServiceRow(Platform& platform, const std::string& project_id,
                         const std::string& name) {
  // The row passes through ServiceJson first and RunningHere second. The order matters, since the
  // second step overwrites the URL, status and detail set by the first.
  ZORI_TRY_ASSIGN(auto row, platform.db().SelectOne(std::string(kServiceColumns) + "AND s.name = ?",
                                                    {project_id, name}));
  if (!row) return Refuse(404, "service not found: " + name);
  return RunningHere(platform, project_id, ServiceJson(Value(std::move(*row))));
}

// A service the caller may use, as OpenService found it.
struct OpenedService {
  // Its id, not the project text from the URL, is what the queries on services use.
  ProjectAccess access;
  std::string name;
  // The service as it was before any change the handler makes, so handlers that write read the row
  // again for their reply. CreateService leaves it null, which works because Record, Deploy,
  // SetStatus and ApplyConfig use only the access and the name.
  Value service;
};

Result<OpenedService> OpenService(Platform& platform, const Call& call) {
  // The role is checked before the service is looked up, so a caller without access is refused
  // before learning whether the name exists.
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto name, CheckServiceName(call.Param("service")));
  ZORI_TRY_ASSIGN(auto service, ServiceRow(platform, access.id, name));
  return OpenedService{access, name, std::move(service)};
}

// One line of the service's log.
Result<void> Event(Platform& platform, const std::string& project_id, const std::string& service,
                   const std::string& line) {
  // The time is kept in milliseconds for the "since" filter of Logs; the order of the lines comes
  // from the table's own seq.
  ZORI_TRY(platform.db().Exec(
      "INSERT INTO service_events (project_id, service, at_ms, line) VALUES (?, ?, ?, ?)",
      {project_id, service, platform.NowMs(), line}));
  return {};
}

// Event and audit of one change, inside its transaction.
Result<void> Record(Platform& platform, const Call& call, const OpenedService& s,
                    std::string_view operation, const std::string& line) {
  // The same line goes to both places. The event refers to the services row by foreign key, so
  // that row must exist: CreateService records after its insert, and DeleteService writes its
  // audit entry directly.
  if (auto logged = Event(platform, s.access.id, s.name, line); !logged) return logged;
  return platform.Audit(call, s.access.id, operation, "service", s.name, line);
}

// Also moves updated_at, so deploying, starting or stopping counts as an update of the service.
Result<void> SetStatus(Platform& platform, const OpenedService& s, std::string_view status) {
  ZORI_TRY(platform.db().Exec(
      "UPDATE services SET status = ?, updated_at = ? WHERE project_id = ? AND name = ?",
      {status, platform.NowText(), s.access.id, s.name}));
  return {};
}

// Records a deployment of the service as it is configured now. It ends at
// once: there is nothing to run it on.
Result<Value> Deploy(Platform& platform, const Call& call, const OpenedService& s) {
  // Read anew instead of using s.service, because DeployService may have applied overrides earlier
  // in the same transaction and CreateService passes no row at all.
  ZORI_TRY_ASSIGN(auto current, ServiceRow(platform, s.access.id, s.name));
  std::string id = Platform::NewId("dep");
  std::string now = platform.NowText();
  std::string detail = "not run: " + std::string(kNotRunWhy);
  // The same time goes into started_at and finished_at, since the deployment is over as soon as it
  // is recorded.
  ZORI_TRY(platform.db().Exec(
      "INSERT INTO service_deployments (id, project_id, service, image, port, access_mode, "
      "daemon, status, detail, created_by, started_at, finished_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, s.access.id, s.name, current.GetString("image"), current["port"].as_int(),
       current.GetString("access_mode"), current["daemon"].as_bool(), kNotRun, detail,
       call.Me().username, now, now}));
  // Replaces whatever status was stored, so deploying a stopped service ends its "stopped" state.
  ZORI_TRY(SetStatus(platform, s, kNotRun));
  ZORI_TRY(Record(
      platform, call, s, "deploy_service",
      "deployment " + id + " of image " + current.GetString("image") + " recorded, " + detail));
  ZORI_TRY_ASSIGN(auto row,
                  platform.db().SelectOne(std::string(kDeploymentColumns) + "WHERE id = ?", {id}));
  // The row is used without a check for absence, as it was inserted above under this very id.
  return DeploymentJson(Value(std::move(*row)));
}

Result<void> ApplyConfig(Platform& platform, const OpenedService& s, const Config& config) {
  // An unset member is bound as NULL, and COALESCE then keeps the column's value. With port 8080
  // stored, no port in the config leaves 8080, while port 0 is not NULL and is written. This works
  // because none of these columns can hold NULL themselves.
  ZORI_TRY(platform.db().Exec(
      "UPDATE services SET image = COALESCE(?, image), env = COALESCE(?, env), "
      "port = COALESCE(?, port), access_mode = COALESCE(?, access_mode), "
      "daemon = COALESCE(?, daemon), updated_at = ? WHERE project_id = ? AND name = ?",
      {config.image ? SqlArg(*config.image) : SqlArg(nullptr),
       config.env ? SqlArg(output::WriteCompact(Value(*config.env))) : SqlArg(nullptr),
       config.port ? SqlArg(*config.port) : SqlArg(nullptr),
       config.access_mode ? SqlArg(*config.access_mode) : SqlArg(nullptr),
       config.daemon ? SqlArg(*config.daemon) : SqlArg(nullptr), platform.NowText(), s.access.id,
       s.name}));
  return {};
}

Result<Reply> ListServices(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto rows, platform.db().Select(std::string(kServiceColumns) + "ORDER BY s.name",
                                                  {access.id}));
  output::Array services;
  // The rows are not const so that each can be moved into ServiceJson. The route is looked up for
  // each service in turn.
  for (Value& row : rows) {
    services.push_back(RunningHere(platform, access.id, ServiceJson(std::move(row))));
  }
  return Reply::Json(Value(std::move(services)));
}

Result<Reply> CreateService(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto name, RequiredText(body, "name"));
  ZORI_TRY(CheckServiceName(name));
  // ReadConfig treats the image as optional, so it is required here; the insert below dereferences
  // config.image without another check.
  if (!body["image"].is_string()) return Refuse(400, "image is required (text)");
  ZORI_TRY_ASSIGN(auto config, ReadConfig(body));
  ZORI_TRY_ASSIGN(auto deploy, OptionalBool(body, "deploy"));
  // Unset members take their defaults here, so that the record says what
  // the service is.
  config.env = config.env.value_or(Object{});
  // From here on every member of config is set, which the dereferences in the insert rely on. The
  // defaults are no port, public access and a daemon.
  config.port = config.port.value_or(0);
  config.access_mode = config.access_mode.value_or("public");
  config.daemon = config.daemon.value_or(true);
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string now = platform.NowText();
    // The primary key decides whether the name is free: on a conflict nothing is inserted and the
    // count is 0, which becomes the 409. No lookup beforehand is needed, and an existing service
    // is left untouched.
    ZORI_TRY_ASSIGN(
        auto inserted,
        db.Exec(
            "INSERT INTO services (project_id, name, image, env, port, access_mode, daemon, "
            "status, "
            "created_by, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (project_id, name) DO NOTHING",
            {access.id, name, *config.image, output::WriteCompact(Value(*config.env)), *config.port,
             *config.access_mode, *config.daemon, kNeverDeployed, call.Me().username, now, now}));
    if (inserted == 0) return Refuse(409, "service already exists: " + name);
    OpenedService s{access, name, Value()};
    ZORI_TRY(Record(platform, call, s, "create_service", "service created: " + ConfigText(config)));
    // Stays null, and is shown as null in the reply, when the body says deploy: false. An absent
    // deploy means true.
    Value deployment;
    if (deploy.value_or(true)) {
      ZORI_TRY_ASSIGN(auto deployed, Deploy(platform, call, s));
      deployment = std::move(deployed);
    }
    // Read after the deployment, so that the status and last_deployment in the reply include it.
    ZORI_TRY_ASSIGN(auto service, ServiceRow(platform, access.id, name));
    service.as_object()["deployment"] = std::move(deployment);
    return Reply::Json(201, service);
  });
}

Result<Reply> GetService(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto s, OpenService(platform, call));
  return Reply::Json(s.service);
}

// Changes the configuration without deploying it: the status and the last deployment stay, and
// that deployment still shows the image it was recorded with.
Result<Reply> UpdateService(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto s, OpenService(platform, call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto config, ReadConfig(body));
  // An empty update changes nothing and is no event.
  if (config.empty()) return Reply::Json(s.service);
  return platform.Transact([&](Database&) -> Result<Reply> {
    ZORI_TRY(ApplyConfig(platform, s, config));
    ZORI_TRY(Record(platform, call, s, "update_service",
                    "configuration changed: " + ConfigText(config)));
    // s.service was read before the change, so the reply needs a fresh row.
    ZORI_TRY_ASSIGN(auto service, ServiceRow(platform, s.access.id, s.name));
    return Reply::Json(service);
  });
}

Result<Reply> DeleteService(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto s, OpenService(platform, call));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Deployments, events and tokens go with it (the foreign keys cascade).
    ZORI_TRY(
        db.Exec("DELETE FROM services WHERE project_id = ? AND name = ?", {s.access.id, s.name}));
    // Goes to the audit log alone. Record would also add an event, whose foreign key would point
    // to the service just deleted. The image comes from the copy read before the deletion.
    ZORI_TRY(platform.Audit(call, s.access.id, "delete_service", "service", s.name,
                            "image " + s.service.GetString("image")));
    return Reply::Json(Value(Object{{"deleted", Value(true)}, {"name", Value(s.name)}}));
  });
}

Result<Reply> DeployService(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto s, OpenService(platform, call));
  // A plain redeploy comes without a body.
  Value body{Object{}};
  // Only a body that is present gets parsed; without one the empty object above gives an empty
  // config.
  if (!call.body.empty()) {
    ZORI_TRY_ASSIGN(auto parsed, call.JsonObject());
    body = std::move(parsed);
  }
  // A deploy may override the image, the environment and the access mode;
  // the override stays the service's configuration.
  ZORI_TRY_ASSIGN(auto config, ReadConfig(body));
  // A port or daemon in the body is still checked by ReadConfig, so port 70000 is refused, but a
  // valid one is dropped here. A body with nothing else then counts as a plain redeploy.
  config.port.reset();
  config.daemon.reset();
  return platform.Transact([&](Database&) -> Result<Reply> {
    // With overrides the log gets two lines, the configuration change and then the deployment. The
    // change must come first, as Deploy records what the row holds at that moment.
    if (!config.empty()) {
      ZORI_TRY(ApplyConfig(platform, s, config));
      ZORI_TRY(Record(platform, call, s, "update_service",
                      "configuration changed for deploy: " + ConfigText(config)));
    }
    ZORI_TRY_ASSIGN(auto deployment, Deploy(platform, call, s));
    return Reply::Json(201, deployment);
  });
}

// Start and restart would run the latest deployment; here they record
// that they were asked for and what became of it.
Result<Reply> Lifecycle(Platform& platform, Call& call, std::string_view action) {
  ZORI_TRY_ASSIGN(auto s, OpenService(platform, call));
  // Any action other than "stop" is handled as a start, so start and restart differ only in the
  // words recorded.
  bool stop = action == "stop";
  // Stopping needs no earlier deployment: a service that was only created can be stopped, and its
  // status then changes from "created" to "stopped".
  if (!stop && s.service["last_deployment"].is_null()) {
    return Refuse(409, "service " + s.name + " has never been deployed; deploy it first");
  }
  std::string_view status = stop ? kStopped : kNotRun;
  std::string line =
      std::string(action) + " requested: " +
      (stop ? std::string("service stopped") : "not run: " + std::string(kNotRunWhy));
  return platform.Transact([&](Database&) -> Result<Reply> {
    ZORI_TRY(SetStatus(platform, s, status));
    // The audit operation is built from the action, as "start_service", "stop_service" or
    // "restart_service". No deployment row is added, so last_deployment stays the same.
    ZORI_TRY(Record(platform, call, s, std::string(action) + "_service", line));
    // The reply can still say "running_locally" after a stop, because RunningHere goes by the
    // route and not by the stored status.
    ZORI_TRY_ASSIGN(auto service, ServiceRow(platform, s.access.id, s.name));
    return Reply::Json(service);
  });
}

// Missing and empty both give the fallback. Negative numbers parse, so callers check the range
// themselves; trailing text and numbers too large for 64 bits are refused.
Result<int64_t> QueryNumber(const Call& call, std::string_view name, int64_t fallback) {
  std::string text = call.Query(name);
  if (text.empty()) return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Refuse(400, std::string(name) + " must be a whole number");
  }
  return n;
}

// A random token, shown once; only its hash is kept.
std::string NewToken(std::string_view prefix) {
  unsigned char bytes[kTokenBytes];
  // libsodium's generator for unpredictable bytes, fit for secrets.
  randombytes_buf(bytes, sizeof bytes);
  // The prefix "zst" gives "zst_" and 64 hex digits, 68 characters in all.
  std::string token =
      std::string(prefix) + "_" +
      HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // A plain memset on an array about to go out of scope may be optimized away; sodium_memzero is
  // not. It clears the raw bytes, while the returned text still carries the secret.
  sodium_memzero(bytes, sizeof bytes);
  return token;
}

Result<Reply> AccessToken(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto s, OpenService(platform, call));
  // Taken from the query string, not from a body, although the route is a POST.
  ZORI_TRY_ASSIGN(auto ttl, QueryNumber(call, "ttl_seconds", kMaxTokenTtl));
  if (ttl < 1 || ttl > kMaxTokenTtl) {
    return Refuse(400, "ttl_seconds must be between 1 and " + std::to_string(kMaxTokenTtl));
  }
  std::string mode = s.service.GetString("access_mode");
  // Goes by the access mode read when the request came in. Public and internal services are
  // refused with their mode in the message.
  if (mode != "private") {
    return Refuse(400, "access tokens are for private services; " + s.name + " is " + mode);
  }
  return platform.Transact([&](Database& db) -> Result<Reply> {
    int64_t now = platform.Now();
    // Each new token clears out the expired ones of the whole project, not just of this service. A
    // token whose expiry equals the current second counts as expired.
    ZORI_TRY(db.Exec("DELETE FROM service_tokens WHERE project_id = ? AND expires_at_s <= ?",
                     {s.access.id, now}));
    std::string id = Platform::NewId("stk");
    std::string token = NewToken("zst");
    // The text and the stored expires_at_s come from the same sum, so they cannot differ: with now
    // at 12:00:00 and a ttl of 900, both mean 12:15:00.
    std::string expires_at = Platform::TimeText(now + ttl);
    ZORI_TRY(
        db.Exec("INSERT INTO service_tokens (id, project_id, service, token_hash, created_by, "
                "created_at, expires_at_s) VALUES (?, ?, ?, ?, ?, ?, ?)",
                {id, s.access.id, s.name, HexLower(Sha256(token)), call.Me().username,
                 platform.NowText(), now + ttl}));
    // The log and the audit entry name the token by its id; the token itself appears only in the
    // reply.
    ZORI_TRY(Record(platform, call, s, "issue_service_token",
                    "access token " + id + " issued, expires " + expires_at));
    return Reply::Json(201,
                       Value(Object{{"id", Value(id)},
                                    {"service", Value(s.name)},
                                    {"token", Value(token)},
                                    {"expires_at", Value(expires_at)},
                                    {"url", Value("")},
                                    {"note", Value("nothing serves the service on this machine, so "
                                                   "no URL takes the token here")}}));
  });
}

// `since` as a time or as a span back from now ("90s", "15m", "2h", "1d").
Result<int64_t> SinceMs(const Platform& platform, const std::string& since) {
  // The position of a letter here is the index into kUnitMs, so the two must keep the same order.
  constexpr std::string_view kUnits = "smhd";
  constexpr int64_t kUnitMs[] = {1000, 60 * 1000, 3600 * 1000, 24 * 3600 * 1000};
  // No limit: 0 lets every event through. Returning here also guards the call of back() below.
  if (since.empty()) return 0;
  size_t unit = kUnits.find(since.back());
  // At most 10 characters leave 9 digits for the number, so even 999999999 days, about 8.6e16 ms,
  // fit into 64 bits and the product cannot overflow.
  if (unit != std::string_view::npos && since.size() >= 2 && since.size() <= 10) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(since.data(), since.data() + since.size() - 1, n);
    if (ec == std::errc() && end == since.data() + since.size() - 1 && n >= 0) {
      // "15m" gives n = 15 and unit 1, so 15 * 60000 = 900000 ms are taken off the current time.
      return platform.NowMs() - n * kUnitMs[unit];
    }
  }
  // Whatever is not a valid span comes here too, so "-5m" or "5x" is tried as a time before it is
  // refused. The result is used as milliseconds, to be compared with at_ms.
  if (auto at = ParseIsoTime(since)) return *at;
  return Refuse(400, "since must be a time like 2024-05-01T12:00:00Z or a span like 15m, 2h or 1d");
}

Result<Reply> Logs(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto s, OpenService(platform, call));
  ZORI_TRY_ASSIGN(auto tail, QueryNumber(call, "tail", kDefaultTail));
  // Unlike the commit log's limit, a tail above the maximum is refused, not lowered.
  if (tail < 1 || tail > kMaxTail) {
    return Refuse(400, "tail must be between 1 and " + std::to_string(kMaxTail));
  }
  ZORI_TRY_ASSIGN(auto since, SinceMs(platform, call.Query("since")));
  // The last `tail` events, oldest first.
  ZORI_TRY_ASSIGN(
      auto rows,
      platform.db().Select(
          "SELECT at_ms, line FROM (SELECT seq, at_ms, line FROM service_events "
          "WHERE project_id = ? AND service = ? AND at_ms >= ? ORDER BY seq DESC LIMIT ?) "
          "ORDER BY seq",
          {s.access.id, s.name, since, tail}));
  output::Array lines;
  // Each event becomes a timestamp and a line. Events of the same millisecond share a timestamp,
  // and their place in the list keeps their order.
  for (const Value& row : rows) {
    lines.push_back(
        Value(Object{{"timestamp", Value(MsText(row["at_ms"].as_int()))}, {"line", row["line"]}}));
  }
  return Reply::Json(Value(Object{{"service", Value(s.name)},
                                  {"source", Value("platform events; no container runs locally")},
                                  {"lines", Value(std::move(lines))}}));
}

Result<Reply> Deployments(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto s, OpenService(platform, call));
  // Newest first by seq, which also orders deployments recorded within the same second. The whole
  // history is returned, without a limit.
  ZORI_TRY_ASSIGN(auto rows,
                  platform.db().Select(std::string(kDeploymentColumns) +
                                           "WHERE project_id = ? AND service = ? ORDER BY seq DESC",
                                       {s.access.id, s.name}));
  output::Array deployments;
  for (Value& row : rows) deployments.push_back(DeploymentJson(std::move(row)));
  return Reply::Json(Value(std::move(deployments)));
}

}  // namespace

void RegisterServices(Router& router, Platform& platform) {
  // Registers the tables that every handler below reads or writes.
  platform.AddSchema(kServiceSchema);
  // These two strings end with this function while the handlers live on. The lambdas capture by
  // reference, so they may use platform but must never name either string inside.
  const std::string services = "/projects/{project}/services";
  const std::string service = services + "/{service}";
  router.Add("GET", services, [&](Call& c) { return ListServices(platform, c); });
  router.Add("POST", services, [&](Call& c) { return CreateService(platform, c); });
  router.Add("GET", service, [&](Call& c) { return GetService(platform, c); });
  router.Add("PUT", service, [&](Call& c) { return UpdateService(platform, c); });
  router.Add("DELETE", service, [&](Call& c) { return DeleteService(platform, c); });
  router.Add("POST", service + "/deploy", [&](Call& c) { return DeployService(platform, c); });
  router.Add("POST", service + "/access-token", [&](Call& c) { return AccessToken(platform, c); });
  router.Add("GET", service + "/logs", [&](Call& c) { return Logs(platform, c); });
  // Start, stop and restart share one handler and differ only in the action passed, whose text
  // also appears in the event line.
  router.Add("POST", service + "/start", [&](Call& c) { return Lifecycle(platform, c, "start"); });
  router.Add("POST", service + "/stop", [&](Call& c) { return Lifecycle(platform, c, "stop"); });
  router.Add("POST", service + "/restart",
             [&](Call& c) { return Lifecycle(platform, c, "restart"); });
  router.Add("GET", service + "/deployments", [&](Call& c) { return Deployments(platform, c); });
}

}  // namespace zori::local
