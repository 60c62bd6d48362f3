#pragma once

// What every route group shares: the platform database under the data
// directory, the clock, identities, project access by role, the audit log
// and the schema each group brings along.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/api_error.h"
#include "local/clock.h"
#include "local/local_services.h"
#include "local/router.h"
#include "local/store.h"
#include "local/tunnel_hub.h"

namespace zori::local {

// A member's role in a project, weakest first.
enum class Role { kMember = 1, kAdmin = 2, kOwner = 3 };
std::optional<Role> ParseRole(std::string_view text);
std::string_view RoleName(Role role);

struct ProjectAccess {
  std::string id;
  Role role = Role::kMember;
};

// A group's tables: numbered steps, each applied once, in order.
// What a key holds at most unless told otherwise: as much as one value of
// a project's SQL database.
inline constexpr uint64_t kDefaultKvValueLimit = uint64_t{16} << 20;

struct Schema {
  std::string name;
  std::vector<std::string> steps;
};

// Work that runs beside the server, on a thread of its own (the cron
// runner): started once the schema is in place, stopped before the
// platform goes.
class BackgroundTask {
 public:
  virtual ~BackgroundTask() = default;
  virtual void Start() = 0;
  // Returns once the task's thread has ended; harmless when not started.
  virtual void Stop() = 0;
};

class Platform {
 public:
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Opens (creating when needed) DIR/platform.db and applies the core schema.
  static Result<std::unique_ptr<Platform>> Open(const std::string& data_dir);

  // Groups declare their tables while registering; Migrate applies them.
  void AddSchema(Schema schema) { schemas_.push_back(std::move(schema)); }
  Result<void> Migrate();

  Database& db() { return db_; }
  // The connectors attached to tunnels (live, not stored).
  TunnelHub& tunnels() { return tunnels_; }
  // The services that run on this machine (--service), filled before the
  // server starts.
  LocalServices& services() { return services_; }
  const LocalServices& services() const { return services_; }

  // Groups add their background work while registering; the server's
  // owner starts it after Migrate and stops it once the server returned
  // (the destructor stops it too).
  void AddBackground(std::shared_ptr<BackgroundTask> task) {
    background_.push_back(std::move(task));
  }
  void StartBackground();
  void StopBackground();
  const std::string& data_dir() const { return data_dir_; }
  // DIR/projects/<id>: where a project keeps its files (its SQL database...).
  std::string ProjectDir(std::string_view project_id) const;
  // Called with a project's id once its deletion has committed, just
  // before its directory goes.
  void OnProjectDeleted(std::function<void(const std::string&)> hook) {
    project_deleted_hooks_.push_back(std::move(hook));
  }

  int64_t Now() const { return clock_->Now(); }      // seconds since the epoch
  int64_t NowMs() const { return clock_->NowMs(); }  // milliseconds since the epoch
  const Clock& clock() const { return *clock_; }
  // Replaces the wall clock (tests) for the platform and its tunnel hub,
  // which keep `clock` alive.
  void SetClock(std::shared_ptr<const Clock> clock) {
    tunnels_.SetClock(clock);
    clock_ = std::move(clock);
  }
  // The largest value a key may hold, in bytes; set before the routes are
  // registered.
  uint64_t kv_value_limit() const { return kv_value_limit_; }
  void set_kv_value_limit(uint64_t bytes) { kv_value_limit_ = bytes; }

  static std::string TimeText(int64_t seconds);  // 2024-05-01T12:00:00Z
  std::string NowText() const { return TimeText(Now()); }

  // "prj_" and 16 random hex digits, for example.
  static std::string NewId(std::string_view prefix);

  // The caller of a signed API call, from its X-* headers.
  Result<User> Authenticate(const Call& call);
  // What can be checked of a signed call before its body arrives: the
  // headers are there, name a user with a key, and the timestamp is in the
  // window. Authenticate still checks the signature over the whole call.
  Result<User> CheckSignedHeaders(const Call& call);
  // The caller of a tunnel dial, from its signed query.
  Result<User> AuthenticateTunnelDial(const Call& call);

  // The caller's membership of `project_id` when their role is at least
  // `least`: 404 for projects they cannot see, 403 for a weaker role.
  Result<ProjectAccess> RequireRole(const Call& call, const std::string& project_id, Role least);

  // Records a change. Call it inside the change's transaction so that both
  // land or neither does. An empty project id records a platform change.
  Result<void> Audit(const Call& call, std::string_view project_id, std::string_view operation,
                     std::string_view resource_type, std::string_view resource,
                     std::string_view detail);

  // Runs `change` in one transaction (committed when it succeeds).
  Result<Reply> Transact(const std::function<Result<Reply>(Database&)>& change);
  // Runs `step` once the change in progress on this thread has committed
  // (never, when it rolls back); outside a change, at once. For what cannot
  // be undone: removing files, closing connections.
  void AfterCommit(std::function<void()> step);

  // Deletes a project: its rows (the groups' tables cascade), then, after
  // the commit, the hooks' resources and its directory.
  Result<void> DeleteProject(const std::string& project_id);

  // The number of rows of a table that some group may not have created
  // (yet); 0 without the table. `where` is a constant condition of this
  // program whose parameters are `args`.
  Result<int64_t> CountIfTable(std::string_view table, std::string_view where = "",
                               SqlArgs args = {});

 private:
  Platform(std::string data_dir, Database db)
      : data_dir_(std::move(data_dir)), db_(std::move(db)) {}
  Result<void> Apply(const Schema& schema);
  Result<User> UserWithKey(const std::string& username, std::string* public_key);

  std::string data_dir_;
  std::shared_ptr<const Clock> clock_ = std::make_shared<SystemClock>();
  Database db_;
  TunnelHub tunnels_;
  LocalServices services_;
  uint64_t kv_value_limit_ = kDefaultKvValueLimit;
  std::vector<std::shared_ptr<BackgroundTask>> background_;
  std::vector<Schema> schemas_;
  std::vector<std::function<void(const std::string&)>> project_deleted_hooks_;
};

}  // namespace zori::local
