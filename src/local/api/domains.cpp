// /projects/{project}/domains: subdomain mappings of a project, each routing
// to one target (a service, a file path or a tunnel), optionally with a
// custom domain of the user's own. Subdomains and custom domains are unique
// across the platform. A mapping is served here at
// http://<subdomain>.localhost:<port>/ (the server routes such hosts to
// the paths under kDomainPath). Public DNS is never consulted, so a custom
// domain is handed the record that would prove it and stays unverified: a
// verify call says that it was not checked rather than pretending it
// passed, and nothing is served under the custom name.

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "local/api/fields.h"
#include "local/api/file_store.h"
#include "local/api/groups.h"
#include "local/domain_host.h"
#include "local/origins.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxHostName = 253;
constexpr std::string_view kVerificationPrefix = "_zori-verification.";
constexpr std::string_view kServed = "served_locally";
constexpr std::string_view kDnsNotChecked =
    "DNS is not checked by zori-local: the custom domain stays unverified";

const Schema kDomainSchema{"domains", {R"sql(
CREATE TABLE domains (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  subdomain TEXT NOT NULL UNIQUE,
  custom_domain TEXT UNIQUE,
  verification_token TEXT,
  verification_checked_at TEXT,
  target_type TEXT NOT NULL CHECK (target_type IN ('service', 'file', 'tunnel')),
  target_service TEXT,
  target_path TEXT,
  target_tunnel TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX domains_by_project ON domains(project_id, subdomain);
)sql"}};

constexpr const char* kDomainColumns =
    "SELECT id, subdomain, custom_domain, verification_token, verification_checked_at, "
    "target_type, target_service, target_path, target_tunnel, created_at, updated_at "
    "FROM domains ";

constexpr std::array<std::string_view, 3> kTargetKeys = {"target_service", "target_path",
                                                         "target_tunnel"};

struct Mapping {
  std::string subdomain;
  std::string target_type;
  std::optional<std::string> target_service, target_path, target_tunnel;
};

bool IsLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabel && label.front() != '-' &&
         label.back() != '-' &&
         label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

Result<std::string> CheckSubdomain(const std::string& subdomain) {
  if (!IsLabel(subdomain)) {
    return Refuse(400, "subdomains are 1 to " + std::to_string(kMaxLabel) +
                           " lowercase letters, digits or '-', not starting or ending with '-'");
  }
  // The dashboard's own host; a mapping there would share its origin.
  if (IsReservedSubdomain(subdomain)) {
    return Refuse(400, "subdomain " + subdomain + " is reserved: http://" + subdomain +
                           ".localhost is zori-local's dashboard");
  }
  return subdomain;
}

// A host name of at least two labels whose last is not a number, in lower
// case (DNS does not tell the cases apart, so neither does uniqueness).
Result<std::string> CheckCustomDomain(std::string_view text) {
  std::string host = LowerAscii(text);
  bool valid = host.size() <= kMaxHostName && host.find('.') != std::string::npos;
  std::string_view last;
  for (std::string_view rest = host; valid;) {
    size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    valid = IsLabel(last);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (valid) valid = last.find_first_not_of("0123456789") != std::string_view::npos;
  if (!valid) {
    return Refuse(400, "invalid custom domain \"" + Clip(text, 300) +
                           "\": use a host name such as app.example.com");
  }
  return host;
}

// A path in the project's files: "/" for all of them, or a file or folder
// below it, with or without the leading and trailing slash.
Result<std::string> CheckTargetPath(const Value& fields) {
  auto path = RequiredText(fields, "target_path");
  if (!path) return path;
  std::string_view inner = *path;
  if (inner.starts_with('/')) inner.remove_prefix(1);
  if (inner.ends_with('/')) inner.remove_suffix(1);
  if (inner.empty()) return std::string("/");
  auto checked = files::CheckPath(inner);
  if (!checked) return Refuse(400, "target_path: ", checked.error());
  return "/" + *checked + (path->ends_with('/') ? "/" : "");
}

// A mapping's target from `fields` (a create's body, or a stored mapping
// with an update laid over it): the key of its kind, and no other.
Result<Mapping> ReadMapping(const Value& fields) {
  Mapping mapping;
  ZORI_TRY_ASSIGN(auto subdomain, RequiredText(fields, "subdomain"));
  ZORI_TRY_ASSIGN(auto checked, CheckSubdomain(subdomain));
  mapping.subdomain = checked;
  ZORI_TRY_ASSIGN(auto type, RequiredText(fields, "target_type"));
  mapping.target_type = type;
  if (type == "service") {
    ZORI_TRY_ASSIGN(auto service, RequiredName(fields, "target_service"));
    mapping.target_service = service;
  } else if (type == "file") {
    ZORI_TRY_ASSIGN(auto path, CheckTargetPath(fields));
    mapping.target_path = path;
  } else if (type == "tunnel") {
    ZORI_TRY_ASSIGN(auto tunnel, RequiredName(fields, "target_tunnel"));
    mapping.target_tunnel = tunnel;
  } else {
    return Refuse(400, "target_type must be service, file or tunnel");
  }
  return mapping;
}

// A request may only name the target of the mapping's own kind.
Result<void> OnlyOwnTarget(const Value& body, const Mapping& mapping) {
  std::string own = "target_" + mapping.target_type;
  if (mapping.target_type == "file") own = "target_path";
  for (std::string_view key : kTargetKeys) {
    if (key != own && body.contains(key) && !body[key].is_null()) {
      return Refuse(400, std::string(key) + " does not apply: the mapping's target type is " +
                             mapping.target_type);
    }
  }
  return {};
}

SqlArg Optional(const std::optional<std::string>& text) {
  return text ? SqlArg(*text) : SqlArg(nullptr);
}

// The record that would prove the custom domain is the user's.
Value VerificationJson(const Object& row) {
  const Value& domain = row.at("custom_domain");
  if (!domain.is_string()) return Value();
  const Value& checked = row.at("verification_checked_at");
  return Value(Object{
      {"status", Value("pending")},
      {"checked_at", checked},
      {"message", Value(kDnsNotChecked)},
      {"records",
       Value(output::Array{Value(Object{
           {"type", Value("TXT")},
           {"name", Value(std::string(kVerificationPrefix) + domain.as_string())},
           {"value", Value("zori-verification=" + Value(row).GetString("verification_token"))}})})},
  });
}

// A mapping as the API shows it, with the address that serves it here.
Value DomainJson(Object row, const Call& call) {
  Value verification = VerificationJson(row);
  bool custom = row["custom_domain"].is_string();
  if (!custom) row["custom_domain"] = Value("");
  row.erase("verification_token");
  row.erase("verification_checked_at");
  std::string url =
      "http://" + DomainHostName(Value(row).GetString("subdomain")) + PortOf(call) + "/";
  row["custom_domain_verified"] = Value(false);
  row["verification"] = std::move(verification);
  row["url"] = Value(url);
  row["status"] = Value(kServed);
  row["message"] = Value("zori-local serves this mapping at " + url +
                         (custom ? "; the custom domain is not served here" : ""));
  return Value(std::move(row));
}

Result<Object> DomainRow(Database& db, const std::string& project_id, const std::string& id) {
  ZORI_TRY_ASSIGN(auto row,
                  db.SelectOne(std::string(kDomainColumns) + "WHERE project_id = ? AND id = ?",
                               {project_id, id}));
  if (!row) return Refuse(404, "domain not found: " + id);
  return std::move(*row);
}

// Both names are unique across the platform: a clash with another
// mapping, in any project, is a conflict.
Result<void> CheckFree(Database& db, const std::string& subdomain,
                       const std::optional<std::string>& custom_domain,
                       const std::string& except_id) {
  auto taken = db.SelectInt("SELECT count(*) FROM domains WHERE subdomain = ? AND id != ?",
                            {subdomain, except_id});
  ZORI_TRY(taken);
  if (*taken) return Refuse(409, "subdomain already taken: " + subdomain);
  if (!custom_domain) return {};
  taken = db.SelectInt("SELECT count(*) FROM domains WHERE custom_domain = ? AND id != ?",
                       {*custom_domain, except_id});
  ZORI_TRY(taken);
  if (*taken) return Refuse(409, "custom domain already in use: " + *custom_domain);
  return {};
}

std::string Target(const Mapping& m) {
  return m.target_type + " " +
         m.target_service.value_or(m.target_path.value_or(m.target_tunnel.value_or("")));
}

Result<Reply> ListDomains(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto rows, platform.db().Select(std::string(kDomainColumns) +
                                                      "WHERE project_id = ? ORDER BY subdomain",
                                                  {access.id}));
  output::Array domains;
  for (Value& row : rows) domains.push_back(DomainJson(std::move(row.as_object()), call));
  return Reply::Json(Value(std::move(domains)));
}

Result<Reply> CreateDomain(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto mapping, ReadMapping(body));
  ZORI_TRY(OnlyOwnTarget(body, mapping));
  ZORI_TRY_ASSIGN(auto custom, OptionalText(body, "custom_domain"));
  std::optional<std::string> custom_domain;
  if (custom && !custom->empty()) {
    ZORI_TRY_ASSIGN(auto checked, CheckCustomDomain(*custom));
    custom_domain = checked;
  }
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY(CheckFree(db, mapping.subdomain, custom_domain, ""));
    std::string id = Platform::NewId("dom");
    std::optional<std::string> token;
    if (custom_domain) token = Platform::NewId("zv");
    std::string now = platform.NowText();
    ZORI_TRY(db.Exec(
        "INSERT INTO domains (id, project_id, subdomain, custom_domain, verification_token, "
        "target_type, target_service, target_path, target_tunnel, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, access.id, mapping.subdomain, Optional(custom_domain), Optional(token),
         mapping.target_type, Optional(mapping.target_service), Optional(mapping.target_path),
         Optional(mapping.target_tunnel), now, now}));
    ZORI_TRY(platform.Audit(call, access.id, "create_domain", "domain", id,
                            mapping.subdomain + " -> " + Target(mapping) +
                                (custom_domain ? ", custom " + *custom_domain : "")));
    ZORI_TRY_ASSIGN(auto row, DomainRow(db, access.id, id));
    return Reply::Json(201, DomainJson(std::move(row), call));
  });
}

// The stored mapping with the update's target laid over it. A changed
// target type starts its target afresh from what the update brings.
Value Merge(const Object& stored, const Value& update) {
  Value merged(stored);
  Object& m = merged.as_object();
  if (update["target_type"].is_string() &&
      update.GetString("target_type") != merged.GetString("target_type")) {
    for (std::string_view key : kTargetKeys) m.erase(std::string(key));
  }
  for (std::string_view key :
       {std::string_view("target_type"), kTargetKeys[0], kTargetKeys[1], kTargetKeys[2]}) {
    if (update.contains(key)) m[std::string(key)] = update[key];
  }
  return merged;
}

Result<Reply> UpdateDomain(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto custom, OptionalText(body, "custom_domain"));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    const std::string& id = call.Param("domain");
    ZORI_TRY_ASSIGN(auto stored, DomainRow(db, access.id, id));
    ZORI_TRY_ASSIGN(auto mapping, ReadMapping(Merge(stored, body)));
    ZORI_TRY(OnlyOwnTarget(body, mapping));
    // Absent: kept. Empty: removed. A new name needs a new proof.
    Value old_custom = stored.at("custom_domain");
    std::optional<std::string> custom_domain;
    if (old_custom.is_string()) custom_domain = old_custom.as_string();
    if (body.contains("custom_domain")) {
      custom_domain.reset();
      if (custom && !custom->empty()) {
        ZORI_TRY_ASSIGN(auto checked, CheckCustomDomain(*custom));
        custom_domain = checked;
      }
    }
    bool same_custom = custom_domain && old_custom == Value(*custom_domain);
    ZORI_TRY(CheckFree(db, mapping.subdomain, custom_domain, id));
    std::optional<std::string> token;
    if (same_custom) {
      token = Value(stored).GetString("verification_token");
    } else if (custom_domain) {
      token = Platform::NewId("zv");
    }
    ZORI_TRY(
        db.Exec("UPDATE domains SET custom_domain = ?, verification_token = ?, "
                "verification_checked_at = CASE WHEN ? THEN verification_checked_at END, "
                "target_type = ?, target_service = ?, target_path = ?, target_tunnel = ?, "
                "updated_at = ? WHERE id = ?",
                {Optional(custom_domain), Optional(token), same_custom, mapping.target_type,
                 Optional(mapping.target_service), Optional(mapping.target_path),
                 Optional(mapping.target_tunnel), platform.NowText(), id}));
    ZORI_TRY(platform.Audit(call, access.id, "update_domain", "domain", id,
                            mapping.subdomain + " -> " + Target(mapping) + ", custom " +
                                (custom_domain ? *custom_domain : std::string("(none)"))));
    ZORI_TRY_ASSIGN(auto row, DomainRow(db, access.id, id));
    return Reply::Json(DomainJson(std::move(row), call));
  });
}

// Nothing here can look up public DNS: the check is recorded as made and
// not passed, and the answer says why.
Result<Reply> VerifyDomain(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    const std::string& id = call.Param("domain");
    ZORI_TRY_ASSIGN(auto stored, DomainRow(db, access.id, id));
    if (!stored.at("custom_domain").is_string()) {
      return Refuse(400, "domain " + id + " has no custom domain to verify");
    }
    std::string custom = stored.at("custom_domain").as_string();
    ZORI_TRY(db.Exec("UPDATE domains SET verification_checked_at = ? WHERE id = ?",
                     {platform.NowText(), id}));
    ZORI_TRY(platform.Audit(call, access.id, "verify_domain", "domain", id,
                            custom + ": not checked locally, still unverified"));
    ZORI_TRY_ASSIGN(auto row, DomainRow(db, access.id, id));
    return Reply::Json(DomainJson(std::move(row), call));
  });
}

Result<Reply> DeleteDomain(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    const std::string& id = call.Param("domain");
    ZORI_TRY_ASSIGN(auto stored, DomainRow(db, access.id, id));
    ZORI_TRY(db.Exec("DELETE FROM domains WHERE id = ?", {id}));
    std::string subdomain = Value(stored).GetString("subdomain");
    ZORI_TRY(platform.Audit(call, access.id, "delete_domain", "domain", id, subdomain));
    return Reply::Json(Value(
        Object{{"deleted", Value(true)}, {"id", Value(id)}, {"subdomain", Value(subdomain)}}));
  });
}

// A short text answer for a browser.
Reply TextReply(int status, std::string text) {
  Reply reply;
  reply.status = status;
  reply.content_type = "text/plain; charset=utf-8";
  reply.body = std::move(text) + "\n";
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return reply;
}

// The file a request names under a file target: a folder target ("/" or
// ending in '/') holds the site, with index.html for a folder asked for;
// a file target is the page at the root, or else a folder too.
Result<Reply> ServeFile(Platform& platform, const std::string& project_id,
                        const std::string& target, Call& call) {
  if (call.method != "GET") {
    Reply reply = TextReply(405, "Only GET is served here");
    reply.headers.emplace_back("Allow", "GET");
    return reply;
  }
  std::string rest = call.params.contains("rest") ? call.Param("rest") : "";
  std::string base = target.substr(1);  // without the leading '/'
  std::vector<std::string> candidates;
  if (!base.empty() && !base.ends_with('/') && rest.empty()) {
    candidates.push_back(base);
    base += '/';
  } else if (!base.empty() && !base.ends_with('/')) {
    base += '/';
  }
  std::string path = base + rest;
  candidates.push_back(path.empty() || path.ends_with('/') ? path + "index.html" : path);
  for (const std::string& candidate : candidates) {
    auto checked = files::CheckPath(candidate);
    if (!checked) continue;
    ZORI_TRY_ASSIGN(auto row,
                    files::Current(platform, project_id, files::kDefaultBranch, *checked));
    if (row) return files::PublicFileReply(platform, project_id, *row);
  }
  return TextReply(404, "Not found");
}

// A request to <subdomain>.localhost: the mapping's file, or the request
// passed on to its tunnel or service.
Result<Reply> ServeMapping(Platform& platform, Call& call) {
  const std::string& subdomain = call.Param("subdomain");
  ZORI_TRY_ASSIGN(auto found,
                  platform.db().SelectOne(
                      "SELECT project_id, target_type, target_service, target_path, target_tunnel "
                      "FROM domains WHERE subdomain = ?",
                      {subdomain}));
  if (!found) return TextReply(404, "Nothing is served at " + DomainHostName(subdomain));
  Value mapping(std::move(*found));
  std::string project_id = mapping.GetString("project_id");
  std::string type = mapping.GetString("target_type");
  if (type == "file") {
    return ServeFile(platform, project_id, mapping.GetString("target_path"), call);
  }
  // The path behind the prefix as it arrived (escaped): the prefix and the
  // subdomain are the first two segments.
  size_t at = call.raw_path.find('/', 1);
  if (at != std::string::npos) at = call.raw_path.find('/', at + 1);
  std::string path = at == std::string::npos ? "/" : call.raw_path.substr(at);
  Reply reply;
  if (type == "tunnel") {
    reply.relay = RelayTarget{TunnelKey{project_id, mapping.GetString("target_tunnel")}, path};
    return reply;
  }
  std::string service = mapping.GetString("target_service");
  ServiceRoute route =
      platform.services().Route(platform.tunnels(), platform.db(), project_id, service);
  switch (route.kind) {
    case ServiceRoute::Kind::kTunnel:
      reply.relay = RelayTarget{route.tunnel, path};
      return reply;
    case ServiceRoute::Kind::kAddress:
      reply.proxy = ProxyTarget{route.address.host, route.address.port, path};
      return reply;
    case ServiceRoute::Kind::kNone:
      break;
  }
  return TextReply(502, "Service " + service +
                            " does not run on this machine; start zori-local "
                            "with --service " +
                            service + "=HOST:PORT, or connect a tunnel named " + service);
}

}  // namespace

void RegisterDomains(Router& router, Platform& platform) {
  platform.AddSchema(kDomainSchema);
  const std::string domains = "/projects/{project}/domains";
  const std::string domain = domains + "/{domain}";
  router.Add("GET", domains, [&](Call& c) { return ListDomains(platform, c); });
  router.Add("POST", domains, [&](Call& c) { return CreateDomain(platform, c); });
  router.Add("PATCH", domain, [&](Call& c) { return UpdateDomain(platform, c); });
  router.Add("POST", domain + "/verify", [&](Call& c) { return VerifyDomain(platform, c); });
  router.Add("DELETE", domain, [&](Call& c) { return DeleteDomain(platform, c); });
  // Reached only through the server's Host routing, never signed: the
  // public address of each mapping.
  auto serve = [&](Call& c) { return ServeMapping(platform, c); };
  router.Add("*", std::string(kDomainPath) + "/{subdomain}", serve, Admission::kRelay);
  router.Add("*", std::string(kDomainPath) + "/{subdomain}/{rest...}", serve, Admission::kRelay);
}

}  // namespace zori::local
