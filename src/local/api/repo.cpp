// /projects/{project}/repo: the project's files seen as a repository, with
// branches, refs and the commit history that the file routes write too.

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/content_type.h"
#include "local/api/fields.h"
#include "local/api/file_store.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// Compared with std::string::size(), so the limit counts bytes: a description of 2000 bytes passes
// and one of 2001 is refused.
constexpr size_t kMaxDescription = 2000;
constexpr int64_t kDefaultLogLimit = 1000;
// A larger limit is lowered to this value, not refused.
constexpr int64_t kMaxLogLimit = 10000;

// Extends the stored repository row with live figures, so Init, Info and Delete report them alike.
// The commit count covers all branches, while the file count and size cover the default branch
// alone.
Result<Value> RepoJson(Platform& platform, const std::string& project_id) {
  ZORI_TRY_ASSIGN(auto repo, files::Repository(platform, project_id));
  if (!repo) return Refuse(404, "the project has no repository; run: zori repo init");
  Value info(std::move(*repo));
  Database& db = platform.db();
  std::string branch = info.GetString("default_branch");
  ZORI_TRY_ASSIGN(
      auto branches,
      db.Select(
          "SELECT name, head, updated_at FROM repo_branches WHERE project_id = ? ORDER BY name",
          {project_id}));
  ZORI_TRY_ASSIGN(
      auto commits,
      db.SelectInt("SELECT count(*) FROM repo_commits WHERE project_id = ?", {project_id}));
  ZORI_TRY_ASSIGN(
      auto files,
      db.SelectInt("SELECT count(*) FROM repo_files WHERE project_id = ? AND branch = ?",
                   {project_id, branch}));
  // SUM over no rows is NULL in SQL, so COALESCE makes the size of a branch without files 0.
  ZORI_TRY_ASSIGN(
      auto size,
      db.SelectInt(
          "SELECT COALESCE(SUM(size_bytes), 0) FROM repo_files WHERE project_id = ? AND branch = ?",
          {project_id, branch}));
  // A reference into info: the members added through it are part of the value returned at the end.
  Object& o = info.as_object();
  // Stays null when the default branch has no row in repo_branches. The loop must run before the
  // branches are moved into the answer below.
  o["head"] = Value();
  for (const Value& b : branches) {
    if (b.GetString("name") == branch) o["head"] = Value(b.GetString("head"));
  }
  o["branches"] = Value(std::move(branches));
  o["commit_count"] = Value(commits);
  o["file_count"] = Value(files);
  o["size_bytes"] = Value(size);
  return info;
}

// The gate each handler here passes first. Handlers then use the id of the returned access, not
// the text from the URL, for every lookup.
Result<ProjectAccess> Member(Platform& platform, const Call& call, Role least = Role::kMember) {
  return platform.RequireRole(call, call.Param("project"), least);
}

// Serves the routes that read (Tree, Cat, Commits). Writes name a branch in their body instead and
// go through BranchOf.
Result<files::Ref> RefOf(Platform& platform, const Call& call, const std::string& project_id) {
  return files::ResolveRef(platform, project_id, call.Query("ref"));
}

// The branch a write goes to: the body's, else the default one.
Result<std::string> BranchOf(const Value& body) {
  // An absent branch and an empty one both mean the default branch. Any other name must pass
  // CheckBranch, whose refusal becomes the result here.
  ZORI_TRY_ASSIGN(auto branch, OptionalText(body, "branch"));
  if (!branch || branch->empty()) return std::string(files::kDefaultBranch);
  return files::CheckBranch(*branch);
}

Result<Reply> Init(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, Member(platform, call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto description, OptionalText(body, "description"));
  if (description.value_or("").size() > kMaxDescription) {
    return Refuse(400, "description is too long");
  }
  // Creation, its audit entry and the reading back share one transaction, so the reply describes
  // the repository as this call made it.
  return platform.Transact([&](Database&) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto created,
                    files::EnsureRepository(platform, access.id, description.value_or("")));
    // EnsureRepository itself tells whether it created anything, so no separate check for an
    // existing repository comes before it.
    if (!created) return Refuse(409, "the project's repository already exists");
    // Only the audit entry gets the clipped description; the repository was given the whole text
    // above.
    ZORI_TRY(platform.Audit(call, access.id, "create_repo", "repo", access.id,
                            Clip(description.value_or(""), 200)));
    ZORI_TRY_ASSIGN(auto info, RepoJson(platform, access.id));
    return Reply::Json(201, info);
  });
}

Result<Reply> Info(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, Member(platform, call));
  ZORI_TRY_ASSIGN(auto info, RepoJson(platform, access.id));
  return Reply::Json(info);
}

// The entries directly under `dir` ("" for the top): directories first,
// then files, each in path order.
output::Array TreeEntries(const files::Snapshot& snapshot, const std::string& dir) {
  // The slash ends the match at a directory boundary: for dir "src" the prefix is "src/", which
  // takes "src/a.cpp" but not "srcs/a.cpp". For the top the prefix is empty and every path
  // matches.
  std::string prefix = dir.empty() ? "" : dir + "/";
  output::Array dirs, entries;
  // Remembering one name is enough to list each directory once only because the snapshot yields
  // paths in order, which puts all paths under "src/a/" next to each other. An unordered snapshot
  // would give duplicates.
  std::string last_dir;
  for (const auto& [path, entry] : snapshot) {
    if (!path.starts_with(prefix)) continue;
    std::string rest = path.substr(prefix.size());
    // A slash in the rest means the file lies deeper. With dir "src", the path "src/a/b.cpp"
    // leaves "a/b.cpp", so the directory "src/a" with the name "a" is listed in place of the file.
    if (size_t slash = rest.find('/'); slash != std::string::npos) {
      std::string sub = prefix + rest.substr(0, slash);
      if (sub == last_dir) continue;
      last_dir = sub;
      // Directories are not stored, only implied by file paths, so they have no sha or time, and
      // their size is a fixed 0, not a sum.
      dirs.push_back(Value(Object{{"type", Value("dir")},
                                  {"path", Value(sub)},
                                  {"name", Value(rest.substr(0, slash))},
                                  {"size", Value(int64_t{0})}}));
      continue;
    }
    entries.push_back(Value(Object{{"type", Value("file")},
                                   {"path", Value(path)},
                                   {"name", Value(rest)},
                                   {"size", Value(entry.size)},
                                   {"content_type", Value(entry.content_type)},
                                   {"sha", Value(entry.blob)},
                                   {"updated_at", Value(entry.updated_at)}}));
  }
  dirs.insert(dirs.end(), std::make_move_iterator(entries.begin()),
              std::make_move_iterator(entries.end()));
  return dirs;
}

Result<Reply> Tree(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, Member(platform, call));
  // Trailing slashes are dropped, so "src/" and "src" list the same directory and "/" becomes the
  // empty path, the top. The top skips CheckPath.
  std::string dir = call.Query("path");
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (!dir.empty()) {
    ZORI_TRY(files::CheckPath(dir));
  }
  ZORI_TRY_ASSIGN(auto ref, RefOf(platform, call, access.id));
  ZORI_TRY_ASSIGN(auto snapshot, files::SnapshotAt(platform, access.id, ref));
  // A file's own path lists that file alone, as a listing of one.
  if (auto file = snapshot.find(dir); !dir.empty() && file != snapshot.end()) {
    // TreeEntries is given the parent directory so that the name comes out relative to it:
    // "src/a.cpp" is listed under "src" as "a.cpp", and "a.cpp" under the top.
    files::Snapshot one{{file->first, file->second}};
    size_t slash = dir.rfind('/');
    return Reply::Json(
        Value(TreeEntries(one, slash == std::string::npos ? "" : dir.substr(0, slash))));
  }
  output::Array entries = TreeEntries(snapshot, dir);
  // A directory exists only while some file lies under it, so no entries means no such directory.
  // The top is the exception: an empty repository answers with an empty list.
  if (entries.empty() && !dir.empty()) return Refuse(404, "no such directory: " + dir);
  return Reply::Json(Value(std::move(entries)));
}

Result<Reply> Cat(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, Member(platform, call));
  ZORI_TRY_ASSIGN(auto path, files::CheckPath(call.Param("path")));
  ZORI_TRY_ASSIGN(auto ref, RefOf(platform, call, access.id));
  ZORI_TRY_ASSIGN(auto snapshot, files::SnapshotAt(platform, access.id, ref));
  auto found = snapshot.find(path);
  if (found == snapshot.end()) return Refuse(404, "file not found: " + path);
  const files::Entry& entry = found->second;
  ZORI_TRY_ASSIGN(auto bytes, files::ReadBlob(platform, access.id, entry.blob));
  // Must be settled before the content is moved into the answer, since the bytes are gone after
  // that.
  bool binary = !files::IsText(bytes);
  Object answer{{"path", Value(path)},
                {"size", Value(entry.size)},
                {"content_type", Value(entry.content_type)},
                {"sha", Value(entry.blob)},
                {"commit", Value(entry.commit)},
                {"is_binary", Value(binary)}};
  // JSON text cannot carry arbitrary bytes: binary content goes as Base64.
  answer["encoding"] = Value(binary ? "base64" : "utf-8");
  // Only the text case moves the bytes out; the Base64 case reads them and builds a new string.
  // The size above is that of the stored file, not of the encoded text.
  answer["content"] = Value(binary ? Base64Encode(bytes) : std::move(bytes));
  return Reply::Json(Value(std::move(answer)));
}

Result<Reply> Edit(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, Member(platform, call));
  ZORI_TRY_ASSIGN(auto path, files::CheckPath(call.Param("path")));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  // Missing, null and non-text content are all refused, but an empty string is accepted and writes
  // an empty file.
  if (!body["content"].is_string()) return Refuse(400, "content is required (text)");
  ZORI_TRY_ASSIGN(auto message, OptionalText(body, "message"));
  ZORI_TRY_ASSIGN(auto branch, BranchOf(body));
  // A reference into body, which outlives the transaction below, so the content is not copied.
  const std::string& content = body["content"].as_string();
  // Stored before the transaction opens, so the blob that the commit names is already there.
  ZORI_TRY_ASSIGN(auto blob, files::PutBlob(platform, access.id, content));
  return platform.Transact([&](Database&) -> Result<Reply> {
    auto current = files::Current(platform, access.id, branch, path);
    ZORI_TRY(current);
    // A new branch starts from the default one: the file may be there.
    if (!*current && branch != files::kDefaultBranch) {
      // The copy found on the default branch then counts as the current file: it supplies the
      // content type and the public flag, and makes the reply a 200.
      current = files::Current(platform, access.id, files::kDefaultBranch, path);
      ZORI_TRY(current);
    }
    // Stays null for a new file, which leaves the content type empty and the public flag false
    // below.
    Value old = *current ? Value(**current) : Value();
    files::Change change;
    change.branch = branch;
    change.path = path;
    change.blob = blob;
    change.size = static_cast<int64_t>(content.size());
    change.message = message.value_or("");
    // An overwrite keeps the type the file already had. Only a file without one gets a type
    // guessed from its path, and where the guess is just the generic default, plain text is used
    // because the content arrived as text.
    change.content_type = old.GetString("content_type");
    if (change.content_type.empty()) {
      std::string guessed = ContentTypeFor(path);
      change.content_type = guessed == kDefaultContentType ? "text/plain; charset=utf-8" : guessed;
    }
    // The flag is stored as the integer 1, so it is compared as a number. Carrying it over keeps a
    // public file public after an edit.
    change.is_public = old["is_public"] == Value(int64_t{1});
    ZORI_TRY_ASSIGN(auto commit, files::Commit(platform, call, access.id, change));
    commit.as_object()["size_bytes"] = Value(change.size);
    // 201 tells the caller that the path is new, 200 that an existing file was replaced.
    return Reply::Json(*current ? 200 : 201, commit);
  });
}

Result<Reply> Remove(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, Member(platform, call));
  ZORI_TRY_ASSIGN(auto path, files::CheckPath(call.Param("path")));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto message, OptionalText(body, "message"));
  ZORI_TRY_ASSIGN(auto branch, BranchOf(body));
  return platform.Transact([&](Database&) -> Result<Reply> {
    // A change without a blob is how a removal is put to files::Commit. Whether the path exists is
    // not checked here, so Commit's refusal, if it gives one, is the reply.
    files::Change change;
    change.branch = branch;
    change.path = path;
    change.message = message.value_or("");
    ZORI_TRY_ASSIGN(auto commit, files::Commit(platform, call, access.id, change));
    return Reply::Json(commit);
  });
}

Result<Reply> Commits(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, Member(platform, call));
  int64_t limit = kDefaultLogLimit;
  if (std::string text = call.Query("limit"); !text.empty()) {
    // from_chars accepts no leading space or plus sign. Comparing end with the end of the text
    // refuses "10x", where parsing stops early, and ec catches numbers too large for 64 bits.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (ec != std::errc() || end != text.data() + text.size() || limit <= 0) {
      return Refuse(400, "limit must be a positive whole number");
    }
    limit = std::min(limit, kMaxLogLimit);
  }
  ZORI_TRY_ASSIGN(auto ref, RefOf(platform, call, access.id));
  ZORI_TRY_ASSIGN(auto log, files::Log(platform, access.id, ref, limit));
  return Reply::Json(Value(std::move(log)));
}

Result<Reply> Delete(Platform& platform, Call& call) {
  // Every file and all history go: that takes a project admin.
  ZORI_TRY_ASSIGN(auto access, Member(platform, call, Role::kAdmin));
  // The reply is kept, not returned at once, because the stored contents may be removed only after
  // the transaction has succeeded. If it fails, the rows still refer to them.
  auto reply = platform.Transact([&](Database&) -> Result<Reply> {
    // Read before the drop: afterwards there would be nothing left to count for the audit entry
    // and the reply.
    ZORI_TRY_ASSIGN(auto info, RepoJson(platform, access.id));
    ZORI_TRY(files::DropRepository(platform, access.id));
    ZORI_TRY(platform.Audit(call, access.id, "delete_repo", "repo", access.id,
                            std::to_string(info["file_count"].as_int()) + " files, " +
                                std::to_string(info["commit_count"].as_int()) + " commits"));
    return Reply::Json(Value(Object{{"deleted", Value(true)},
                                    {"files", info["file_count"]},
                                    {"commits", info["commit_count"]}}));
  });
  // The contents go once no row refers to them any more.
  if (reply) files::RemoveObjects(platform, access.id);
  return reply;
}

}  // namespace

// The handlers hold a reference to platform, so it must outlive the router.
void RegisterRepo(Router& router, Platform& platform) {
  // The tables come with RegisterFiles.
  router.Add("POST", "/projects/{project}/repo", [&](Call& c) { return Init(platform, c); });
  router.Add("GET", "/projects/{project}/repo", [&](Call& c) { return Info(platform, c); });
  router.Add("DELETE", "/projects/{project}/repo", [&](Call& c) { return Delete(platform, c); });
  router.Add("GET", "/projects/{project}/repo/tree", [&](Call& c) { return Tree(platform, c); });
  router.Add("GET", "/projects/{project}/repo/commits",
             [&](Call& c) { return Commits(platform, c); });
  // The same pattern serves GET, PUT and DELETE, which go to Cat, Edit and Remove. Each reads the
  // file's path from the "path" parameter and checks it with CheckPath.
  router.Add("GET", "/projects/{project}/repo/files/{path...}",
             [&](Call& c) { return Cat(platform, c); });
  // The one route here that sets its admission and the place it runs; the others take the defaults
  // of Router::Add.
  router.Add(
      "PUT", "/projects/{project}/repo/files/{path...}", [&](Call& c) { return Edit(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);  // an upload
  router.Add("DELETE", "/projects/{project}/repo/files/{path...}",
             [&](Call& c) { return Remove(platform, c); });
}

}  // namespace zori::local
