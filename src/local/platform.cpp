/*
 * Holds the server's shared SQLite state: users, projects, memberships, referrals, the audit log
 * and the schema versions. Open creates the database and applies the core tables, while Migrate
 * brings the registered schemas up to date. Requests are tied to a user by a signed proof, and to
 * a project by the role in its members row. Changes run inside Transact, which holds back work
 * queued with AfterCommit until the commit has succeeded. That queue is found through a
 * thread-local pointer, so a step must be queued on the thread that runs the change.
 */
#include "local/platform.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <utility>

#include "base/crypto_init.h"
#include "base/hex.h"
#include "base/iso_time.h"
#include "local/signature.h"

namespace zori::local {
namespace {

// The tables every group leans on. Times are UTC texts (they sort as
// they read); booleans are 0/1.
const Schema kCoreSchema{"core", {R"sql(
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  public_key TEXT NOT NULL,
  is_admin INTEGER NOT NULL DEFAULT 0,
  email_verified INTEGER NOT NULL DEFAULT 0,
  is_verified INTEGER NOT NULL DEFAULT 1,
  verification_code_hash TEXT,
  default_project_id TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  is_default INTEGER NOT NULL DEFAULT 0,
  created_by TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE members (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('owner', 'admin', 'member')),
  added_at TEXT NOT NULL,
  PRIMARY KEY (project_id, user_id)
);
CREATE INDEX members_by_user ON members(user_id);
CREATE TABLE referrals (
  id TEXT PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  note TEXT NOT NULL DEFAULT '',
  expires_at TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  created_by TEXT REFERENCES users(id) ON DELETE SET NULL,
  used_by TEXT REFERENCES users(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  used_at TEXT
);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT,
  actor_id TEXT,
  actor_name TEXT NOT NULL,
  operation TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  resource TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX audit_by_project ON audit_log(project_id, id);
)sql"}};

// The steps waiting for the commit of the change this thread is running.
thread_local std::vector<std::function<void()>>* t_after_commit = nullptr;

// CountIfTable puts the table name into the SQL text, where a bound parameter cannot stand, so
// only lower-case letters, digits and '_' pass.
bool IsPlainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::optional<Role> ParseRole(std::string_view text) {
  if (text == "owner") return Role::kOwner;
  if (text == "admin") return Role::kAdmin;
  if (text == "member") return Role::kMember;
  return std::nullopt;
}

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kOwner:
      return "owner";
    case Role::kAdmin:
      return "admin";
    case Role::kMember:
      break;
  }
  // Also reached by a value outside the enum, which then reads as the lowest role.
  return "member";
}

Result<std::unique_ptr<Platform>> Platform::Open(const std::string& data_dir) {
  ZORI_TRY_ASSIGN(auto db, Database::Open(data_dir + "/platform.db", OpenMode::kReadWrite));
  // SQLite sets foreign_keys per connection, and the ON DELETE clauses of the core tables do
  // nothing without it. The version table must exist before Apply reads it.
  ZORI_TRY(db.ExecScript(
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"
      "CREATE TABLE IF NOT EXISTS schema_versions (name TEXT PRIMARY KEY, version INTEGER NOT "
      "NULL);"));
  std::unique_ptr<Platform> platform(new Platform(data_dir, std::move(db)));
  ZORI_TRY(platform->Apply(kCoreSchema));
  return platform;
}

Platform::~Platform() { StopBackground(); }

void Platform::StartBackground() {
  for (auto& task : background_) task->Start();
}

// The destructor calls this as well, so a task can be told to stop twice, or without having been
// started.
void Platform::StopBackground() {
  for (auto& task : background_) task->Stop();
}

// Runs the steps that the recorded version has not reached. With version 1 and three steps, it
// runs indexes 1 and 2 and records 2, then 3. A recorded step is not run again, so a schema
// changes by adding steps at the end, not by editing or reordering old ones.
Result<void> Platform::Apply(const Schema& schema) {
  ZORI_TRY_ASSIGN(auto done, db_.SelectInt("SELECT version FROM schema_versions WHERE name = ?",
                                           {schema.name}));
  for (size_t step = static_cast<size_t>(done); step < schema.steps.size(); ++step) {
    // Each step commits together with its version number. If a later step fails, the earlier ones
    // stay, and the next start resumes at the failed one.
    ZORI_TRY_ASSIGN(auto tx, Transaction::Begin(db_));
    if (auto applied = db_.ExecScript(schema.steps[step].c_str()); !applied) {
      return Refuse(500, "schema " + schema.name + " step " + std::to_string(step + 1) + ": ",
                    applied.error());
    }
    ZORI_TRY(
        db_.Exec("INSERT INTO schema_versions (name, version) VALUES (?, ?) "
                 "ON CONFLICT (name) DO UPDATE SET version = excluded.version",
                 {schema.name, static_cast<int64_t>(step + 1)}));
    if (auto committed = tx.Commit(); !committed) return committed;
  }
  return {};
}

Result<void> Platform::Migrate() {
  // Runs in list order and stops at the first failure, so a schema that refers to another's tables
  // has to come after it.
  for (const Schema& schema : schemas_) {
    if (auto applied = Apply(schema); !applied) return applied;
  }
  return {};
}

std::string Platform::ProjectDir(std::string_view project_id) const {
  return data_dir_ + "/projects/" + std::string(project_id);
}

std::string Platform::TimeText(int64_t seconds) { return FormatIsoTime(seconds); }

std::string Platform::NewId(std::string_view prefix) {
  // libsodium must be initialised before its random generator is used.
  InitCrypto();
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  // Eight random bytes give 16 hex digits, so prefix "p" yields "p_" and 16 digits.
  return std::string(prefix) + "_" +
         HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Looks up the user and hands back the parsed key through `public_key`, which is written only on
// success. It proves nothing about the caller; that takes VerifyProof with this key.
Result<User> Platform::UserWithKey(const std::string& username, std::string* public_key) {
  ZORI_TRY_ASSIGN(
      auto row,
      db_.SelectOne("SELECT id, username, is_admin, public_key FROM users WHERE username = ?",
                    {username}));
  // The same answer as for a bad signature: a caller learns nothing more.
  if (!row) return Refuse(401, "invalid signature");
  output::Value user(std::move(*row));
  auto key = ParsePublicKeyPEM(user.GetString("public_key"));
  if (!key) return Refuse(401, "invalid signature");
  *public_key = std::move(*key);
  // Anything but a non-zero integer in is_admin, NULL included, means no admin rights.
  return User{
      user.GetString("id"), user.GetString("username"),
      user["is_admin"].kind() == output::Value::Kind::kInt && user["is_admin"].as_int() != 0};
}

// The name in the proof is only a claim until VerifyProof accepts the signature over method, path
// and body with that user's stored key. The user is therefore returned last.
Result<User> Platform::Authenticate(const Call& call) {
  ZORI_TRY_ASSIGN(auto proof, ProofFromHeaders(call));
  std::string key;
  auto user = UserWithKey(proof.username, &key);
  if (!user) return user;
  ZORI_TRY(VerifyProof(proof, key, call.method, SignedPathCandidates(call), call.body, Now()));
  return user;
}

// Checks the time of the proof and that its user exists with a readable key, but not the
// signature. The result must not stand in for Authenticate, which also covers the body.
Result<User> Platform::CheckSignedHeaders(const Call& call) {
  ZORI_TRY_ASSIGN(auto proof, ProofFromHeaders(call));
  ZORI_TRY(CheckProofTime(proof, Now()));
  std::string key;
  return UserWithKey(proof.username, &key);
}

Result<User> Platform::AuthenticateTunnelDial(const Call& call) {
  ZORI_TRY_ASSIGN(auto proof, ProofFromQuery(call));
  std::string key;
  auto user = UserWithKey(proof.username, &key);
  if (!user) return user;
  // The dial signs GET, the WebSocket path without its query, and no body.
  std::vector<std::string> paths{call.raw_path};
  // The signer may have signed either spelling of the path, so the second is offered when the two
  // differ.
  if (call.path != call.raw_path) paths.push_back(call.path);
  ZORI_TRY(VerifyProof(proof, key, "GET", paths, "", Now()));
  return user;
}

// Compares roles by their enum values, so Role must stay ordered from member up to owner. With
// least set to kAdmin, a member gets 403, while an admin or owner passes.
Result<ProjectAccess> Platform::RequireRole(const Call& call, const std::string& project_id,
                                            Role least) {
  ZORI_TRY_ASSIGN(auto role,
                  db_.SelectOne("SELECT role FROM members WHERE project_id = ? AND user_id = ?",
                                {project_id, call.Me().id}));
  // A project that does not exist and one the user is no member of get the same answer, so
  // outsiders cannot tell them apart.
  if (!role) return Refuse(404, "project not found: " + project_id);
  // Unknown role text counts as the lowest role rather than as an error.
  Role have = ParseRole(output::Value(std::move(*role)).GetString("role")).value_or(Role::kMember);
  if (static_cast<int>(have) < static_cast<int>(least)) {
    return Refuse(403, "this needs the " + std::string(RoleName(least)) +
                           " role in the project; you are " + std::string(RoleName(have)));
  }
  return ProjectAccess{project_id, have};
}

// Writes on the same connection as the change, so inside Transact the entry is committed or rolled
// back along with it.
Result<void> Platform::Audit(const Call& call, std::string_view project_id,
                             std::string_view operation, std::string_view resource_type,
                             std::string_view resource, std::string_view detail) {
  SqlArg project = project_id.empty() ? SqlArg(nullptr) : SqlArg(project_id);
  SqlArg actor_id = call.user ? SqlArg(call.user->id) : SqlArg(nullptr);
  // actor_name is NOT NULL, so a call without a user stores an empty name beside a NULL actor_id.
  std::string actor_name = call.user ? call.user->username : "";
  ZORI_TRY(db_.Exec(
      "INSERT INTO audit_log (project_id, actor_id, actor_name, operation, resource_type, "
      "resource, detail, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {project, actor_id, actor_name, operation, resource_type, resource, detail, NowText()}));
  return {};
}

// Only a failed Result rolls back. A Reply returned as a value is committed, whatever its status,
// so a change that must be undone has to return an error.
Result<Reply> Platform::Transact(const std::function<Result<Reply>(Database&)>& change) {
  ZORI_TRY_ASSIGN(auto tx, Transaction::Begin(db_));
  std::vector<std::function<void()>> after;
  Result<Reply> reply = [&] {
    // Restored however the change ends, so no later call sees `after`.
    struct Scope {
      // Holds the pointer that was set before this change, null when there was none.
      std::vector<std::function<void()>>* outer;
      ~Scope() { t_after_commit = outer; }
    } scope{std::exchange(t_after_commit, &after)};
    return change(db_);
  }();
  if (!reply) return reply;  // the transaction rolls back, and nothing of `after` runs
  // A failed commit returns here, and the queued steps are dropped unrun.
  ZORI_TRY(tx.Commit());
  // The thread's pointer is already restored, so a step that itself calls AfterCommit does not
  // append to the list being walked here.
  for (const auto& step : after) step();
  return reply;
}

void Platform::AfterCommit(std::function<void()> step) {
  if (t_after_commit) {
    t_after_commit->push_back(std::move(step));
  } else {
    step();  // not inside a change: what was done is done already
  }
}

Result<void> Platform::DeleteProject(const std::string& project_id) {
  // The project's members rows go with it through ON DELETE CASCADE. An id without a row is not an
  // error.
  ZORI_TRY(db_.Exec("DELETE FROM projects WHERE id = ?", {project_id}));
  // Files cannot be rolled back: they go once the rows are gone for good,
  // so a change that fails later keeps both.
  AfterCommit([this, project_id] {
    // Hooks run before the directory is removed, so they can still find the project's files. The
    // id is captured by copy because this runs after DeleteProject has returned.
    for (const auto& hook : project_deleted_hooks_) hook(project_id);
    std::error_code ec;
    // The error code keeps remove_all from throwing on a file system error; the rows are already
    // gone, so a failure here is not reported.
    std::filesystem::remove_all(ProjectDir(project_id), ec);
  });
  return {};
}

// Counts rows in a table that may not have been created, and answers 0 when it is absent. Values
// in `where` are written as placeholders and bound from `args`.
Result<int64_t> Platform::CountIfTable(std::string_view table, std::string_view where,
                                       SqlArgs args) {
  if (!IsPlainName(table)) return Refuse(500, "bad table name");
  auto exists = db_.SelectInt(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  if (!exists) return exists;
  if (*exists == 0) return int64_t{0};
  // Both texts are constants of this program, never request input.
  std::string sql = "SELECT count(*) FROM " + std::string(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return db_.SelectInt(sql, args);
}

}  // namespace zori::local
