// /projects/{project}/websites: a project's dynamic websites, by name. They
// are kept for real, but nothing on this machine builds, hosts or edits
// such a site, so each one says that it is not published here, has no
// address, and an edit link is refused rather than invented.

#include "local/api/fields.h"
#include "local/api/file_store.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// 63 characters is the longest label DNS allows.
constexpr size_t kMaxWebsiteName = 63;
constexpr size_t kMaxDescription = 2000;
constexpr size_t kAuditedDescription = 200;
constexpr std::string_view kNotPublished = "not_published_locally";
constexpr std::string_view kNotPublishedNote =
    "zori-local keeps websites but does not build or host them: nothing serves this site on "
    "this machine";

// The primary key makes a name unique within one project only, so two projects may each have a
// site called shop. The ON CONFLICT clause in CreateWebsite names this key and must change along
// with it.
const Schema kWebsiteSchema{"websites", {R"sql(
CREATE TABLE websites (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
) WITHOUT ROWID;
)sql"}};

constexpr const char* kWebsiteColumns =
    "SELECT name, description, status, created_at, updated_at FROM websites ";

// A site's name becomes part of its address, so it is a host-name label.
Result<std::string> CheckWebsiteName(const std::string& name) {
  // The empty test has to come first, since front() and back() are undefined on an empty string.
  // So my-site-2 passes, while -a, a- and MySite are refused.
  bool label = !name.empty() && name.size() <= kMaxWebsiteName && name.front() != '-' &&
               name.back() != '-' &&
               name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
  if (!label) {
    return Refuse(400, "website names are 1 to " + std::to_string(kMaxWebsiteName) +
                           " lowercase letters, digits or '-', not starting or ending with '-'");
  }
  return name;
}

// url and message are not columns: they are put on each row as it is answered, so a change of
// wording also reaches sites stored long before.
Value WebsiteJson(Object row) {
  row["url"] = Value("");
  row["message"] = Value(kNotPublishedNote);
  return Value(std::move(row));
}

// A missing row becomes a 404 here, so callers can count on having one. The project is part of the
// condition, so a site of another project looks just like one that does not exist.
Result<Object> WebsiteRow(Database& db, const std::string& project_id, const std::string& name) {
  ZORI_TRY_ASSIGN(auto row,
                  db.SelectOne(std::string(kWebsiteColumns) + "WHERE project_id = ? AND name = ?",
                               {project_id, name}));
  if (!row) return Refuse(404, "website not found: " + name);
  return std::move(*row);
}

// A website the caller may use, as OpenWebsite found it.
struct OpenedWebsite {
  ProjectAccess access;
  Object website;
};

// The role is checked before the name and the row, so a caller refused by RequireRole learns
// nothing about which sites exist.
Result<OpenedWebsite> OpenWebsite(Platform& platform, const Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto name, CheckWebsiteName(call.Param("website")));
  ZORI_TRY_ASSIGN(auto row, WebsiteRow(platform.db(), access.id, name));
  return OpenedWebsite{access, std::move(row)};
}

Result<Reply> ListWebsites(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto rows, platform.db().Select(std::string(kWebsiteColumns) +
                                                      "WHERE project_id = ? ORDER BY name",
                                                  {access.id}));
  output::Array websites;
  for (Value& row : rows) websites.push_back(WebsiteJson(std::move(row.as_object())));
  return Reply::Json(Value(std::move(websites)));
}

Result<Reply> CreateWebsite(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto name, RequiredText(body, "name"));
  // Called for its refusal alone; the name it returns is the one already held.
  ZORI_TRY(CheckWebsiteName(name));
  ZORI_TRY_ASSIGN(auto description, OptionalText(body, "description"));
  std::string text = description.value_or("");
  // size() counts bytes, as the refusal says: 1001 two-byte characters are 2002 bytes and too
  // long. A description left out is stored as empty text, since the column takes no NULL.
  if (text.size() > kMaxDescription || !files::IsText(text)) {
    return Refuse(
        400, "description must be text of at most " + std::to_string(kMaxDescription) + " bytes");
  }
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string now = platform.NowText();
    // A taken name makes the insert change nothing and return 0 instead of failing, which the next
    // check turns into a 409. No earlier lookup is needed, so no other insert can slip in between.
    ZORI_TRY_ASSIGN(
        auto inserted,
        db.Exec(
            "INSERT INTO websites (project_id, name, description, status, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (project_id, name) DO NOTHING",
            {access.id, name, text, kNotPublished, now, now}));
    if (inserted == 0) return Refuse(409, "website already exists: " + name);
    ZORI_TRY(platform.Audit(call, access.id, "create_website", "website", name,
                            Clip(text, kAuditedDescription)));
    // Read back so that the answer has the same fields as GetWebsite's.
    ZORI_TRY_ASSIGN(auto row, WebsiteRow(db, access.id, name));
    return Reply::Json(201, WebsiteJson(std::move(row)));
  });
}

Result<Reply> GetWebsite(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto site, OpenWebsite(platform, call));
  return Reply::Json(WebsiteJson(std::move(site.website)));
}

Result<Reply> DeleteWebsite(Platform& platform, Call& call) {
  // A missing site is refused with 404 here, so deleting the same name twice gives 204 and then
  // 404.
  ZORI_TRY_ASSIGN(auto site, OpenWebsite(platform, call));
  std::string name = Value(site.website).GetString("name");
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY(
        db.Exec("DELETE FROM websites WHERE project_id = ? AND name = ?", {site.access.id, name}));
    ZORI_TRY(platform.Audit(call, site.access.id, "delete_website", "website", name, ""));
    return Reply::NoContent();
  });
}

// A link that opened no editor would be a canned answer; saying so is not.
Result<Reply> EditLink(Platform& platform, Call& call) {
  // A bad name, a missing site or too low a role is answered first; the 501 is left for sites the
  // caller may use.
  ZORI_TRY(OpenWebsite(platform, call));
  return Refuse(501,
                "edit links are not available on zori-local: no website editor runs on "
                "this machine");
}

}  // namespace

// The handlers hold platform by reference, so it must outlive the router.
void RegisterWebsites(Router& router, Platform& platform) {
  platform.AddSchema(kWebsiteSchema);
  const std::string websites = "/projects/{project}/websites";
  const std::string website = websites + "/{website}";
  router.Add("GET", websites, [&](Call& c) { return ListWebsites(platform, c); });
  router.Add("POST", websites, [&](Call& c) { return CreateWebsite(platform, c); });
  router.Add("GET", website, [&](Call& c) { return GetWebsite(platform, c); });
  router.Add("DELETE", website, [&](Call& c) { return DeleteWebsite(platform, c); });
  router.Add("POST", website + "/edit-link", [&](Call& c) { return EditLink(platform, c); });
}

}  // namespace zori::local
