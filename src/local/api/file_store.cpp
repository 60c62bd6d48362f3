/*
 * Keeps a project's history and current files in the database and their contents as hash-named
 * objects on disk. A caller stores the bytes with PutBlob, then passes the hash to Commit inside a
 * transaction, which adds a history row, updates the branch's current files and moves its head.
 * Reads start at ResolveRef; SnapshotAt then takes the current files for a branch or follows
 * parent links for a bare commit, as Log does for either. Contents are written before the rows
 * that name them, so a failure in between leaves spare objects, which RemoveLeftovers clears,
 * rather than rows without contents.
 */
#include "local/api/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <set>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/hex.h"
#include "base/os.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zori::local::files {
namespace {

using output::Object;
using output::Value;

// Counted in bytes, not characters, so a path in a non-Latin script reaches the limit with fewer
// letters.
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxBranch = 100;

// PutBlob, BlobPath and RemoveLeftovers have to agree on this directory, and RemoveObjects deletes
// its parent, so a change of layout touches that function too.
std::string ObjectsDir(Platform& platform, const std::string& project_id) {
  return platform.ProjectDir(project_id) + "/files/objects";
}

std::string ObjectPath(Platform& platform, const std::string& project_id, const std::string& blob) {
  return ObjectPathIn(ObjectsDir(platform, project_id), blob);
}

// Empty text passes and uppercase digits fail, so callers check the length themselves: BlobPath
// wants 64 digits, ResolveRef 4 to 40.
bool IsHex(std::string_view text) {
  return text.find_first_not_of(kHexLower) == std::string_view::npos;
}

// A commit row as the API shows it.
Value CommitJson(const Object& row) {
  Value commit(Object{});
  Object& out = commit.as_object();
  // Picks the members to show: a row from AllCommits also holds blob, size_bytes and content_type,
  // which stay out. A column the row lacks becomes null, and created_at goes out as date.
  for (const char* key : {"sha", "parent", "branch", "author", "message", "path", "action"}) {
    auto it = row.find(key);
    out[key] = it == row.end() ? Value() : it->second;
  }
  auto date = row.find("created_at");
  out["date"] = date == row.end() ? Value() : date->second;
  return commit;
}

// Every commit of a project by sha: histories are walked in memory, which
// is plenty for one developer's project.
Result<std::unordered_map<std::string, Object>> AllCommits(Platform& platform,
                                                           const std::string& project_id) {
  ZORI_TRY_ASSIGN(
      auto rows,
      platform.db().Select(
          "SELECT sha, parent, branch, action, path, blob, size_bytes, content_type, author, "
          "message, created_at FROM repo_commits WHERE project_id = ?",
          {project_id}));
  std::unordered_map<std::string, Object> commits;
  for (Value& row : rows) {
    // The sha is taken before the row is moved from; the other way round the key would be read
    // from a moved-from object.
    std::string sha = row.GetString("sha");
    commits.emplace(std::move(sha), std::move(row.as_object()));
  }
  return commits;
}

// Calls `visit` for each commit from `start` back to the first; stops
// early when `visit` returns false. A broken chain simply ends the walk.
template <class Visit>
void Walk(const std::unordered_map<std::string, Object>& commits, std::string sha, Visit visit) {
  // A sound chain visits at most commits.size() rows, so the step limit matters only when damaged
  // parent links form a loop, which would otherwise run forever.
  for (size_t steps = 0; !sha.empty() && steps <= commits.size(); ++steps) {
    auto it = commits.find(sha);
    if (it == commits.end()) return;
    if (!visit(it->second)) return;
    auto parent = it->second.find("parent");
    // The first commit's parent is NULL, which is no string and becomes the empty sha that ends
    // the loop.
    sha =
        parent != it->second.end() && parent->second.is_string() ? parent->second.as_string() : "";
  }
}

std::string TextOf(const Object& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->second.is_string() ? it->second.as_string() : "";
}

int64_t IntOf(const Object& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->second.kind() == Value::Kind::kInt ? it->second.as_int() : 0;
}

// No row gives an empty optional, which Commit takes as a branch to create and ResolveRef as a
// name to try as a commit.
Result<std::optional<std::string>> BranchHead(Database& db, const std::string& project_id,
                                              std::string_view branch) {
  ZORI_TRY_ASSIGN(auto row,
                  db.SelectOne("SELECT head FROM repo_branches WHERE project_id = ? AND name = ?",
                               {project_id, branch}));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(TextOf(*row, "head"));
}

// Falls back to kDefaultBranch while the project has no repository row, so refs can be resolved
// before the first commit has created one.
Result<std::string> DefaultBranchOf(Platform& platform, const std::string& project_id) {
  ZORI_TRY_ASSIGN(auto repo, Repository(platform, project_id));
  if (!repo) return std::string(kDefaultBranch);
  std::string name = TextOf(*repo, "default_branch");
  return name.empty() ? std::string(kDefaultBranch) : name;
}

// A new branch starts from the default branch as it stands: its first
// commit's parent is that head, and it holds the same files.
Result<std::optional<std::string>> Fork(Platform& platform, const std::string& project_id,
                                        const std::string& branch) {
  Database& db = platform.db();
  ZORI_TRY_ASSIGN(auto base, DefaultBranchOf(platform, project_id));
  // The first commit on the default branch itself has nothing to copy and no parent.
  if (base == branch) return std::optional<std::string>();
  ZORI_TRY_ASSIGN(auto head, BranchHead(db, project_id, base));
  // The first placeholder puts the new branch's name in the copied rows. They keep their
  // commit_sha, so a file untouched since the fork still points at the commit that last changed
  // it. The repo_branches row is left to Commit, so both belong in one transaction.
  ZORI_TRY(db.Exec(
      "INSERT INTO repo_files (project_id, branch, path, blob, size_bytes, content_type, "
      "is_public, created_at, updated_at, commit_sha) SELECT project_id, ?, path, blob, "
      "size_bytes, content_type, is_public, created_at, updated_at, commit_sha FROM repo_files "
      "WHERE project_id = ? AND branch = ?",
      {branch, project_id, base}));
  return head;
}

std::string DefaultMessage(std::string_view action, const std::string& path) {
  if (action == "create") return "Create " + path;
  if (action == "delete") return "Delete " + path;
  return "Update " + path;
}

}  // namespace

// repo_commits holds the history and repo_files the state at the head of each branch. No foreign
// key ties them or repo_branches.head together, so code that changes one has to keep the others in
// step, as Commit does. A commit's blob may be NULL, which marks a delete; a current file's may
// not. Rows are declared to go with their project, but the objects on disk are outside that
// cascade.
const Schema kSchema{"files", {R"sql(
CREATE TABLE repos (
  project_id TEXT PRIMARY KEY REFERENCES projects(id) ON DELETE CASCADE,
  description TEXT NOT NULL DEFAULT '',
  default_branch TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE repo_branches (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  head TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
) WITHOUT ROWID;
CREATE TABLE repo_commits (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  sha TEXT NOT NULL,
  seq INTEGER NOT NULL,
  parent TEXT,
  branch TEXT NOT NULL,
  action TEXT NOT NULL CHECK (action IN ('create', 'update', 'delete')),
  path TEXT NOT NULL,
  blob TEXT,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  content_type TEXT NOT NULL DEFAULT '',
  author TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, sha)
) WITHOUT ROWID;
CREATE UNIQUE INDEX repo_commits_by_seq ON repo_commits(project_id, seq);
CREATE TABLE repo_files (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  branch TEXT NOT NULL,
  path TEXT NOT NULL,
  blob TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  content_type TEXT NOT NULL,
  is_public INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  commit_sha TEXT NOT NULL,
  PRIMARY KEY (project_id, branch, path)
) WITHOUT ROWID;
)sql"}};

Result<std::string> CheckPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath) {
    return Refuse(400, "path must be 1 to " + std::to_string(kMaxPath) + " bytes");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(path.data());
  const auto* end = p + path.size();
  // The whole path is known to be UTF-8 before its segments are looked at, so the later refusal
  // can quote it in its message.
  while (p < end) {
    Utf8Step step = DecodeUtf8(p, end);
    if (!step.valid || step.code_point < 0x20 || step.code_point == 0x7f) {
      return Refuse(400, "invalid path: it must be UTF-8 text without control characters");
    }
    p += step.length;
  }
  // Takes one segment per turn: "a/b" gives "a", then "b", where find returns npos and the loop
  // ends. A leading, doubled or trailing slash shows up as an empty segment: "a/" leaves "" for
  // the second turn and is refused.
  for (std::string_view rest = path;;) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return Refuse(400, "invalid path " + std::string(path) +
                             ": empty, \".\" and \"..\" segments are not allowed");
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(path);
}

Result<std::string> CheckBranch(std::string_view branch) {
  bool plain = !branch.empty() && branch.size() <= kMaxBranch && branch.front() != '-' &&
               branch.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                   "0123456789._/-") == std::string_view::npos;
  // CheckPath adds the segment rules: "fix/login" passes, while "a//b" and "a/../b" have permitted
  // characters but are refused here.
  if (!plain || !CheckPath(branch)) {
    return Refuse(400, "invalid branch name " + std::string(branch) +
                           ": use letters, digits, '.', '_', '-' and '/'");
  }
  return std::string(branch);
}

// Objects fan out by their first two digits, as directories stay quick
// with a few hundred entries rather than hundreds of thousands.
std::string ObjectPathIn(const std::string& dir, const std::string& hash) {
  // A hash starting with ab12 lands in the subdirectory ab, with the full hash as its file name.
  // RemoveLeftovers relies on that when it compares file names with the blob column.
  return dir + "/" + hash.substr(0, 2) + "/" + hash;
}

Result<std::string> PutObject(const std::string& objects_dir, std::string_view bytes) {
  std::string blob = HexLower(Sha256(bytes));
  std::string path = ObjectPathIn(objects_dir, blob);
  struct stat st {};
  // An object of the right size is taken as present without reading it again; one of another size,
  // such as a truncated file, is written anew.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == bytes.size()) {
    return blob;  // the same bytes are there already
  }
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto made = MkdirAll(dir, 0700); !made) return Refuse(500, made.error());
  // Written aside and renamed into place, so an object is whole or absent;
  // the temporary name is one that RemoveLeftovers knows.
  if (auto written = WriteFileAtomic(path, bytes, 0600, ".tmp_"); !written) {
    return Refuse(500, written.error());
  }
  return blob;
}

Result<std::string> PutBlob(Platform& platform, const std::string& project_id,
                            std::string_view bytes) {
  return PutObject(ObjectsDir(platform, project_id), bytes);
}

Result<std::string> BlobPath(Platform& platform, const std::string& project_id,
                             const std::string& blob) {
  // Names come from our own rows, but a name is checked before it becomes
  // part of a path all the same.
  if (blob.size() != 64 || !IsHex(blob)) return Refuse(500, "corrupt object name in the database");
  std::string path = ObjectPath(platform, project_id, blob);
  struct stat st {};
  // Checked here so that a missing object gives an error now, not when the file is about to be
  // sent. The answer is 500, as for a bad name, because the trouble lies in the store and not in
  // the request.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Refuse(500, "file content is missing: " + path);
  }
  return path;
}

Result<std::string> ReadBlob(Platform& platform, const std::string& project_id,
                             const std::string& blob) {
  auto path = BlobPath(platform, project_id, blob);
  if (!path) return path;
  // The object can still vanish or fail to read after BlobPath found it, so the read has its own
  // refusal.
  auto bytes = ReadFile(*path);
  if (!bytes) return Refuse(500, "file content is missing: ", bytes.error());
  return std::move(*bytes);
}

bool IsText(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    Utf8Step step = DecodeUtf8(p, end);
    // NUL is the one valid character refused; tabs, newlines and other controls pass, unlike in
    // CheckPath. Empty content counts as text, since the loop does not run.
    if (!step.valid || step.code_point == 0) return false;
    p += step.length;
  }
  return true;
}

Result<std::optional<Object>> Repository(Platform& platform, const std::string& project_id) {
  return platform.db().SelectOne(
      "SELECT project_id, description, default_branch, created_at, updated_at FROM repos "
      "WHERE project_id = ?",
      {project_id});
}

Result<bool> EnsureRepository(Platform& platform, const std::string& project_id,
                              const std::string& description) {
  std::string now = platform.NowText();
  ZORI_TRY_ASSIGN(
      auto inserted,
      platform.db().Exec(
          "INSERT INTO repos (project_id, description, default_branch, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?) ON CONFLICT (project_id) DO NOTHING",
          {project_id, description, kDefaultBranch, now, now}));
  // An existing row is left as it is, description included, and counts as zero changes, so the
  // result is then false.
  return inserted > 0;
}

Result<void> DropRepository(Platform& platform, const std::string& project_id) {
  for (const char* sql : {"DELETE FROM repo_files WHERE project_id = ?",
                          "DELETE FROM repo_commits WHERE project_id = ?",
                          "DELETE FROM repo_branches WHERE project_id = ?",
                          "DELETE FROM repos WHERE project_id = ?"}) {
    ZORI_TRY(platform.db().Exec(sql, {project_id}));
  }
  return {};
}

// Deleting before the transaction commits could leave a rolled-back project with rows whose
// contents are gone. Errors are not reported; objects that stay behind are no longer named by a
// row, so RemoveLeftovers can take them at a later start.
void RemoveObjects(Platform& platform, const std::string& project_id) {
  std::error_code ec;
  std::filesystem::remove_all(platform.ProjectDir(project_id) + "/files", ec);
}

// Must not overlap with writes: PutBlob stores an object before a row names it, and a temporary
// file exists while a write is under way, so both would look like leftovers. An error while
// walking ends that walk quietly and leaves the rest for a later run, but a failing query is
// returned.
Result<int64_t> RemoveLeftovers(Platform& platform) {
  namespace fs = std::filesystem;
  int64_t removed = 0;
  std::error_code ec;
  // Files written aside and never renamed: a crash (or a full disk) in the
  // middle of a write.
  for (fs::recursive_directory_iterator it(platform.data_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    // A separate error code, so that a file that cannot be examined or removed is skipped without
    // ending the walk through ec.
    std::error_code gone;
    if (it->is_regular_file(gone) && it->path().filename().string().starts_with(".tmp_") &&
        fs::remove(it->path(), gone)) {
      ++removed;
    }
  }
  // Contents no commit refers to: written for a change that then failed
  // to commit, or for a project whose rows are gone.
  ec.clear();
  for (fs::directory_iterator project(platform.data_dir() + "/projects", ec), end;
       !ec && project != end; project.increment(ec)) {
    std::string id = project->path().filename().string();
    // A failed query has to leave the function: going on with an empty set would make the
    // project's objects look unused and delete them. A directory whose project has no rows does
    // give an empty set, and its objects go. Commits count as well as current files, since old
    // contents still belong to snapshots of the history.
    ZORI_TRY_ASSIGN(auto rows,
                    platform.db().Select(
                        "SELECT blob FROM repo_commits WHERE project_id = ? AND blob IS NOT NULL "
                        "UNION SELECT blob FROM repo_files WHERE project_id = ?",
                        {id, id}));
    std::set<std::string> used;
    for (const Value& row : rows) used.insert(row.GetString("blob"));
    std::error_code walk;
    for (fs::recursive_directory_iterator it(ObjectsDir(platform, id), walk), last;
         !walk && it != last; it.increment(walk)) {
      std::string name = it->path().filename().string();
      std::error_code gone;
      // The two-digit directories come up in this walk too; the regular file test passes over
      // them, so they stay even when emptied.
      if (it->is_regular_file(gone) && !used.contains(name) && fs::remove(it->path(), gone)) {
        ++removed;
      }
    }
  }
  return removed;
}

namespace {

// Types a browser runs as a document with scripts, or may take for one:
// every kind of HTML and XML. A type it cannot read counts as one.
bool ActiveType(std::string_view type) {
  // Parameters, blanks and letter case are taken off before comparing: "Image/SVG+XML;
  // charset=utf-8" becomes "image/svg+xml" and matches the +xml suffix.
  type = type.substr(0, type.find(';'));
  std::string mime;
  for (char c : type) {
    if (c != ' ' && c != '\t') mime += LowerAscii(c);
  }
  // Counting an unreadable type as active costs at worst a needless sandbox; the other way round,
  // a script might run.
  if (mime.empty() || mime.find('/') == std::string::npos) return true;
  return mime == "text/html" || mime == "text/xml" || mime == "application/xml" ||
         mime == "text/xsl" || mime.ends_with("+xml");
}

// A document among public files runs sandboxed, as an origin of its own
// that may not script or load anything but images and inline styles.
constexpr const char* kPublicDocumentPolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

}  // namespace

Result<Reply> PublicFileReply(Platform& platform, const std::string& project_id,
                              const Object& row) {
  // The row's is_public is not looked at here: the caller decides whether the file may be served.
  Value file(row);
  ZORI_TRY_ASSIGN(auto path, BlobPath(platform, project_id, file.GetString("blob")));
  Reply reply;
  reply.file = std::move(path);
  reply.content_type = file.GetString("content_type");
  // Without this header a browser could guess HTML from the content of a file stored under another
  // type, and the policy below, which is chosen by the stored type, would be missing.
  reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (ActiveType(reply.content_type)) {
    reply.headers.emplace_back("Content-Security-Policy", kPublicDocumentPolicy);
  }
  return reply;
}

Result<std::optional<Object>> Current(Platform& platform, const std::string& project_id,
                                      std::string_view branch, const std::string& path) {
  return platform.db().SelectOne(
      "SELECT path, content_type, size_bytes, is_public, blob, created_at, updated_at, "
      "commit_sha FROM repo_files WHERE project_id = ? AND branch = ? AND path = ?",
      {project_id, branch, path});
}

Result<Value> Commit(Platform& platform, const Call& call, const std::string& project_id,
                     const Change& change) {
  Database& db = platform.db();
  ZORI_TRY(EnsureRepository(platform, project_id, ""));
  // No head means the branch is new. Fork then fills in its files and hands back the default
  // branch's head as the parent, or nothing if there is none.
  ZORI_TRY_ASSIGN(auto head, BranchHead(db, project_id, change.branch));
  bool new_branch = !head;
  if (new_branch) {
    ZORI_TRY_ASSIGN(auto forked, Fork(platform, project_id, change.branch));
    head = std::move(forked);
  }
  // Looked up after Fork so that copied files count: with a.txt on main, a first commit to dev
  // that writes a.txt is an update, and one that deletes it finds it.
  ZORI_TRY_ASSIGN(auto current, Current(platform, project_id, change.branch, change.path));
  // By now the repository row and the forked files may have been written, so the caller's
  // transaction has to be rolled back on this refusal.
  if (!change.blob && !current) return Refuse(404, "file not found: " + change.path);
  std::string action = !change.blob ? "delete" : current ? "update" : "create";
  std::string message =
      change.message.empty() ? DefaultMessage(action, change.path) : change.message;

  // Numbers run per project, from 1, across its branches. The unique index on project_id and seq
  // refuses a second commit with the same number.
  ZORI_TRY_ASSIGN(
      auto seq,
      db.SelectInt("SELECT COALESCE(MAX(seq), 0) + 1 FROM repo_commits WHERE project_id = ?",
                   {project_id}));
  std::string now = platform.NowText();
  const std::string& author = call.Me().username;
  SqlArg parent = head ? SqlArg(*head) : SqlArg(nullptr);
  // The id covers what the commit says and where it sits in the history;
  // the sequence number keeps two identical changes apart.
  std::string sha =
      HexLower(Sha256(project_id + "\n" + head.value_or("") + "\n" + std::to_string(seq) + "\n" +
                      change.path + "\n" + change.blob.value_or("-") + "\n" + author + "\n" + now +
                      "\n" + message))
          .substr(0, 40);
  SqlArg blob = change.blob ? SqlArg(*change.blob) : SqlArg(nullptr);
  ZORI_TRY(
      db.Exec("INSERT INTO repo_commits (project_id, sha, seq, parent, branch, action, path, blob, "
              "size_bytes, content_type, author, message, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {project_id, sha, seq, parent, change.branch, action, change.path, blob,
               change.blob ? change.size : int64_t{0}, change.content_type, author, message, now}));

  // When the path exists, created_at is left out of the update and keeps its earlier value, while
  // is_public takes the change's value: a Change that leaves it at its default makes a public file
  // private.
  Result<int64_t> applied =
      change.blob
          ? db.Exec(
                "INSERT INTO repo_files (project_id, branch, path, blob, size_bytes, "
                "content_type, is_public, created_at, updated_at, commit_sha) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (project_id, branch, path) DO UPDATE SET blob = excluded.blob, "
                "size_bytes = excluded.size_bytes, content_type = excluded.content_type, "
                "is_public = excluded.is_public, updated_at = excluded.updated_at, "
                "commit_sha = excluded.commit_sha",
                {project_id, change.branch, change.path, *change.blob, change.size,
                 change.content_type, change.is_public, now, now, sha})
          : db.Exec("DELETE FROM repo_files WHERE project_id = ? AND branch = ? AND path = ?",
                    {project_id, change.branch, change.path});
  ZORI_TRY(applied);
  // Moving the head makes this commit the parent of the branch's next one. For a new branch, this
  // insert is what lets BranchHead find it.
  ZORI_TRY(
      db.Exec("INSERT INTO repo_branches (project_id, name, head, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?) ON CONFLICT (project_id, name) DO UPDATE SET "
              "head = excluded.head, updated_at = excluded.updated_at",
              {project_id, change.branch, sha, now, now}));
  ZORI_TRY(db.Exec("UPDATE repos SET updated_at = ? WHERE project_id = ?", {now, project_id}));

  // Reads like "commit 0123456789ab on main, 42 bytes"; a delete has no size part.
  std::string detail = "commit " + sha.substr(0, 12) + " on " + change.branch;
  if (change.blob) detail += ", " + std::to_string(change.size) + " bytes";
  ZORI_TRY(platform.Audit(call, project_id, action + "_file", "file", change.path, detail));

  Object row{{"sha", Value(sha)},
             {"parent", head.has_value() ? Value(*head) : Value()},
             {"branch", Value(change.branch)},
             {"action", Value(action)},
             {"path", Value(change.path)},
             {"author", Value(author)},
             {"message", Value(message)},
             {"created_at", Value(now)}};
  return CommitJson(row);
}

Result<Ref> ResolveRef(Platform& platform, const std::string& project_id, const std::string& ref) {
  ZORI_TRY_ASSIGN(auto base, DefaultBranchOf(platform, project_id));
  std::string name = ref.empty() ? base : ref;
  ZORI_TRY_ASSIGN(auto head, BranchHead(platform.db(), project_id, name));
  // Branches are tried first, so a branch named "cafe" hides commits whose sha starts with those
  // digits.
  if (head) return Ref{name, *head};
  // The default branch resolves even before its first commit, so a new project reads as empty
  // instead of answering 404.
  if (name == base) return Ref{name, ""};  // no commit yet
  // Shorter or longer refs and uppercase digits skip the lookup and end in the 404.
  if (ref.size() >= 4 && ref.size() <= 40 && IsHex(ref)) {
    // Two rows are enough to tell a unique prefix from an ambiguous one. The empty branch in the
    // resulting Ref sends SnapshotAt to the history.
    ZORI_TRY_ASSIGN(
        auto rows,
        platform.db().Select(
            "SELECT sha FROM repo_commits WHERE project_id = ? AND substr(sha, 1, length(?)) = ? "
            "LIMIT 2",
            {project_id, ref, ref}));
    if (rows.size() > 1) return Refuse(400, "ambiguous ref " + ref + ": give more digits");
    if (rows.size() == 1) return Ref{"", rows.front().GetString("sha")};
  }
  return Refuse(404, "unknown ref: " + ref);
}

Result<Snapshot> SnapshotAt(Platform& platform, const std::string& project_id, const Ref& ref) {
  Snapshot snapshot;
  // repo_files holds just the state at a branch's head, so it can answer for a branch; a bare
  // commit may lie anywhere in the history and is rebuilt below.
  if (!ref.branch.empty()) {
    ZORI_TRY_ASSIGN(
        auto rows,
        platform.db().Select(
            "SELECT path, blob, size_bytes, content_type, updated_at, commit_sha FROM repo_files "
            "WHERE project_id = ? AND branch = ?",
            {project_id, ref.branch}));
    for (const Value& row : rows) {
      const Object& o = row.as_object();
      snapshot[TextOf(o, "path")] =
          Entry{TextOf(o, "blob"), IntOf(o, "size_bytes"), TextOf(o, "content_type"),
                TextOf(o, "updated_at"), TextOf(o, "commit_sha")};
    }
    return snapshot;
  }
  ZORI_TRY_ASSIGN(auto commits, AllCommits(platform, project_id));
  // The newest change of each path decides; a deletion hides older ones.
  std::set<std::string> decided;
  Walk(commits, ref.commit, [&](const Object& c) {
    std::string path = TextOf(c, "path");
    // The walk goes from new to old, so the first row seen for a path wins. With delete a.txt,
    // update b.txt, create a.txt, the delete settles a.txt and the older create is skipped,
    // leaving only b.txt.
    if (!decided.insert(path).second) return true;
    // A delete's NULL blob reads as "" through TextOf, so its path is settled without an entry.
    if (std::string blob = TextOf(c, "blob"); !blob.empty()) {
      snapshot[path] = Entry{blob, IntOf(c, "size_bytes"), TextOf(c, "content_type"),
                             TextOf(c, "created_at"), TextOf(c, "sha")};
    }
    return true;
  });
  return snapshot;
}

Result<output::Array> Log(Platform& platform, const std::string& project_id, const Ref& ref,
                          int64_t limit) {
  // The project's commits are loaded whatever the limit, which bounds the answer but not the
  // query. An empty ref.commit gives an empty log.
  ZORI_TRY_ASSIGN(auto commits, AllCommits(platform, project_id));
  output::Array log;
  Walk(commits, ref.commit, [&](const Object& c) {
    log.push_back(CommitJson(c));
    // Counted after the push: with a limit of 2, the second commit makes this false and ends the
    // walk.
    return static_cast<int64_t>(log.size()) < limit;
  });
  return log;
}

}  // namespace zori::local::files
