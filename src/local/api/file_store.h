#pragma once

// A project's files and their history, shared by the file and repository
// routes. Every change is a commit on a branch; the branch's current files
// live in a table of their own so that reading them needs no history walk.
// File contents are objects on disk named by the SHA-256 of their bytes,
// under the project's directory: a client's path is only ever a key in the
// database, never part of a name on disk.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "local/api_error.h"
#include "local/platform.h"
#include "local/router.h"
#include "output/json.h"

namespace zori::local::files {

inline constexpr std::string_view kDefaultBranch = "main";

extern const Schema kSchema;

// A file as a snapshot holds it.
struct Entry {
  std::string blob;  // hex SHA-256 of the content
  int64_t size = 0;
  std::string content_type;
  std::string updated_at;
  std::string commit;
};
// Path -> file, in path order.
using Snapshot = std::map<std::string, Entry>;

// A remote path as a request gives it: relative, '/'-separated, without
// empty, "." or ".." segments, valid UTF-8 without control characters.
// Anything else is refused with 400 rather than rewritten, so that two
// spellings never name one file.
Result<std::string> CheckPath(std::string_view path);
Result<std::string> CheckBranch(std::string_view branch);

// Stores `bytes` as an object of the project and returns its name (their
// hash). Done before the transaction that refers to it: an object nobody
// refers to costs space, never correctness.
Result<std::string> PutBlob(Platform& platform, const std::string& project_id,
                            std::string_view bytes);
Result<std::string> ReadBlob(Platform& platform, const std::string& project_id,
                             const std::string& blob);
// Where a stored content lives, checked to be there; for answers sent from
// the file rather than from memory.
Result<std::string> BlobPath(Platform& platform, const std::string& project_id,
                             const std::string& blob);

// The same store for other groups, in a directory of their own: `bytes`
// go to DIR/<first two digits>/<hash> (written aside, synced, renamed)
// unless they are there already; the hex SHA-256 is returned.
Result<std::string> PutObject(const std::string& objects_dir, std::string_view bytes);
std::string ObjectPathIn(const std::string& objects_dir, const std::string& hash);

// Content that reads as text: valid UTF-8 without NUL bytes.
bool IsText(std::string_view bytes);

// One change to one path. Without `blob` the change deletes the path.
struct Change {
  std::string branch{kDefaultBranch};
  std::string path;
  std::optional<std::string> blob;
  int64_t size = 0;
  std::string content_type;
  bool is_public = false;
  std::string message;
};

// Records `change` as a commit (creating the repository and the branch
// when needed) and audits it; call inside the change's transaction. The
// commit as the API shows it. Deleting a path the branch lacks is 404.
Result<output::Value> Commit(Platform& platform, const Call& call, const std::string& project_id,
                             const Change& change);

// The branch's current row for `path` (path, content_type, size_bytes,
// is_public, blob, created_at, updated_at, commit_sha), if any.
Result<std::optional<output::Object>> Current(Platform& platform, const std::string& project_id,
                                              std::string_view branch, const std::string& path);

// A current file (a row of Current) as anyone may read it: sent from its
// object as the type it was stored with, never sniffed, and a document
// (HTML, SVG, XML, or a type that cannot be read) sandboxed, since what
// users publish here shares origins with the API and with each other.
Result<Reply> PublicFileReply(Platform& platform, const std::string& project_id,
                              const output::Object& row);

// What a ref names: a branch, or else a commit (its full sha or a unique
// prefix of at least 4 digits); an empty ref is the default branch.
struct Ref {
  std::string branch;  // set for a branch
  std::string commit;  // the commit the ref stands at; empty for an empty branch
};
Result<Ref> ResolveRef(Platform& platform, const std::string& project_id, const std::string& ref);

Result<Snapshot> SnapshotAt(Platform& platform, const std::string& project_id, const Ref& ref);

// Commits reachable from the ref, newest first, at most `limit`.
Result<output::Array> Log(Platform& platform, const std::string& project_id, const Ref& ref,
                          int64_t limit);

// The repository row, if the project has one.
Result<std::optional<output::Object>> Repository(Platform& platform, const std::string& project_id);
// Creates the repository row when missing (inside a transaction); true when
// it was created.
Result<bool> EnsureRepository(Platform& platform, const std::string& project_id,
                              const std::string& description);
// Drops the repository's rows (inside a transaction); RemoveObjects then
// frees the disk once the transaction has committed.
Result<void> DropRepository(Platform& platform, const std::string& project_id);
void RemoveObjects(Platform& platform, const std::string& project_id);

// At start, before any request: removes files a crash left half written
// and file contents no commit refers to. The number of files removed.
Result<int64_t> RemoveLeftovers(Platform& platform);

}  // namespace zori::local::files
