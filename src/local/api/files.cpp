// /projects/{project}/files: a project's files on its default branch, and
// the unsigned read of the files marked public.

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/content_type.h"
#include "local/api/file_store.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

constexpr size_t kMaxContentType = 255;
// A view answers the whole content as one JSON text; past this, download.
constexpr int64_t kMaxViewBytes = int64_t{16} << 20;
constexpr std::string_view kOctetStream = "application/octet-stream";

// A current-file row as the API shows it.
Value FileJson(Object row) {
  Value file(std::move(row));
  Booleans(file, {"is_public"});
  Object& o = file.as_object();
  o["sha256"] = std::move(o["blob"]);
  o["commit"] = std::move(o["commit_sha"]);
  o.erase("blob");
  o.erase("commit_sha");
  return file;
}

Result<bool> PublicFlag(const Call& call) {
  if (!call.HasQuery("is_public")) return false;
  std::string value = call.Query("is_public");
  if (value == "true" || value == "1") return true;
  if (value == "false" || value == "0" || value.empty()) return false;
  return Refuse(400, "is_public must be true or false");
}

// The type the upload declared, as it will be served back.
Result<std::string> DeclaredType(const Call& call) {
  std::string type = call.Header("Content-Type");
  if (type.empty()) return std::string(kOctetStream);
  bool printable = std::all_of(type.begin(), type.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  if (type.size() > kMaxContentType || !printable) return Refuse(400, "invalid Content-Type");
  return type;
}

// A file written as text gets the type its name suggests, or plain text.
std::string TypeForText(const std::string& path) {
  std::string type = ContentTypeFor(path);
  return type == kOctetStream ? "text/plain; charset=utf-8" : type;
}

struct Target {
  ProjectAccess access;
  std::string path;
};

Result<Target> FileTarget(Platform& platform, const Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto path, files::CheckPath(call.Param("path")));
  return Target{access, path};
}

// What a new version keeps from the old one: an empty type or an absent
// flag means "as before" (a new file: octet-stream, private).
struct Settings {
  std::string content_type;
  std::optional<bool> is_public;
};

// Commits a new content of `path` on the default branch and answers the
// file as it now is.
Result<Reply> Store(Platform& platform, const Call& call, const Target& target,
                    std::string_view bytes, const Settings& settings) {
  ZORI_TRY_ASSIGN(auto blob, files::PutBlob(platform, target.access.id, bytes));
  return platform.Transact([&](Database&) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto current,
                    files::Current(platform, target.access.id, files::kDefaultBranch, target.path));
    Value old = current ? Value(*current) : Value();
    files::Change change;
    change.path = target.path;
    change.blob = blob;
    change.size = static_cast<int64_t>(bytes.size());
    change.content_type = settings.content_type;
    if (change.content_type.empty()) change.content_type = old.GetString("content_type");
    if (change.content_type.empty()) change.content_type = kOctetStream;
    change.is_public = settings.is_public.value_or(old["is_public"] == Value(int64_t{1}));
    ZORI_TRY(files::Commit(platform, call, target.access.id, change));
    ZORI_TRY_ASSIGN(auto now,
                    files::Current(platform, target.access.id, files::kDefaultBranch, target.path));
    if (!now) return Refuse(500, "file vanished while being written");
    return Reply::Json(current ? 200 : 201, FileJson(std::move(*now)));
  });
}

Result<Reply> List(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  std::string prefix = call.Query("prefix");
  // substr, not LIKE: a prefix holding % or _ means those characters.
  ZORI_TRY_ASSIGN(
      auto rows,
      platform.db().Select(
          "SELECT path, content_type, size_bytes, is_public, blob, created_at, updated_at, "
          "commit_sha FROM repo_files WHERE project_id = ? AND branch = ? AND "
          "substr(path, 1, length(?)) = ? ORDER BY path",
          {access.id, files::kDefaultBranch, prefix, prefix}));
  output::Array list;
  for (Value& row : rows) list.push_back(FileJson(std::move(row.as_object())));
  int64_t count = static_cast<int64_t>(list.size());
  return Reply::Json(Value(Object{{"files", Value(std::move(list))}, {"count", Value(count)}}));
}

Result<Reply> Upload(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto target, FileTarget(platform, call));
  ZORI_TRY_ASSIGN(auto is_public, PublicFlag(call));
  ZORI_TRY_ASSIGN(auto type, DeclaredType(call));
  // Each upload states the flag: without is_public=true the file is private.
  return Store(platform, call, target, call.body, Settings{type, is_public});
}

Result<Reply> Edit(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto target, FileTarget(platform, call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  if (!body["content"].is_string()) return Refuse(400, "content is required (text)");
  const std::string& content = body["content"].as_string();
  // An edit keeps the file's type and flag; a new file gets a text type.
  ZORI_TRY_ASSIGN(auto existing,
                  files::Current(platform, target.access.id, files::kDefaultBranch, target.path));
  std::string type = existing ? "" : TypeForText(target.path);
  return Store(platform, call, target, content, Settings{type, std::nullopt});
}

Result<Reply> Read(Platform& platform, const std::string& project_id, const Object& row,
                   bool view) {
  Value file = FileJson(row);
  int64_t size = file["size_bytes"].kind() == Value::Kind::kInt ? file["size_bytes"].as_int() : 0;
  if (view && size > kMaxViewBytes) {
    return Refuse(413, "file is too large to view (" + std::to_string(size) +
                           " bytes); download it with: zori file get " + file.GetString("path"));
  }
  if (!view) {
    ZORI_TRY_ASSIGN(auto path, files::BlobPath(platform, project_id, file.GetString("sha256")));
    Reply reply;
    reply.file = std::move(path);
    reply.content_type = file.GetString("content_type");
    // Served as stored: a browser must not guess a more dangerous type.
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return reply;
  }
  ZORI_TRY_ASSIGN(auto bytes, files::ReadBlob(platform, project_id, file.GetString("sha256")));
  bool binary = !files::IsText(bytes);
  Object& o = file.as_object();
  o["is_binary"] = Value(binary);
  o["content"] = binary ? Value() : Value(std::move(bytes));
  return Reply::Json(file);
}

Result<Reply> Get(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto target, FileTarget(platform, call));
  ZORI_TRY_ASSIGN(auto row,
                  files::Current(platform, target.access.id, files::kDefaultBranch, target.path));
  if (!row) return Refuse(404, "file not found: " + target.path);
  std::string view = call.Query("view");
  return Read(platform, target.access.id, *row, view == "true" || view == "1");
}

Result<Reply> Delete(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto target, FileTarget(platform, call));
  return platform.Transact([&](Database&) -> Result<Reply> {
    files::Change change;
    change.path = target.path;
    ZORI_TRY_ASSIGN(auto commit, files::Commit(platform, call, target.access.id, change));
    return Reply::Json(Value(Object{{"deleted", Value(true)},
                                    {"path", Value(target.path)},
                                    {"commit", Value(commit.GetString("sha"))}}));
  });
}

// Anyone may read a public file, without signing: the same answer for a
// private file as for a missing one, so nothing private is revealed.
Result<Reply> GetPublic(Platform& platform, Call& call) {
  const std::string& project_id = call.Param("project");
  ZORI_TRY_ASSIGN(auto path, files::CheckPath(call.Param("path")));
  ZORI_TRY_ASSIGN(auto row, files::Current(platform, project_id, files::kDefaultBranch, path));
  if (!row || Value(*row)["is_public"] != Value(int64_t{1})) {
    return Refuse(404, "file not found: " + path);
  }
  return files::PublicFileReply(platform, project_id, *row);
}

}  // namespace

void RegisterFiles(Router& router, Platform& platform) {
  // The repository routes share these tables.
  platform.AddSchema(files::kSchema);
  router.Add("GET", "/projects/{project}/files", [&](Call& c) { return List(platform, c); });
  router.Add("GET", "/projects/{project}/files/{path...}",
             [&](Call& c) { return Get(platform, c); });
  // Uploads may take a while to store.
  router.Add(
      "POST", "/projects/{project}/files/{path...}", [&](Call& c) { return Upload(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);
  router.Add(
      "PUT", "/projects/{project}/files/{path...}", [&](Call& c) { return Edit(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);
  router.Add("DELETE", "/projects/{project}/files/{path...}",
             [&](Call& c) { return Delete(platform, c); });
  router.Add(
      "GET", "/public/{project}/files/{path...}", [&](Call& c) { return GetPublic(platform, c); },
      Admission::kPublic);
}

}  // namespace zori::local
