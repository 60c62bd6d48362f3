// /projects/{project}/cron: scheduled jobs that call a service of the
// project or start an agent. Schedules are read in UTC; the cron runner
// (cron_runner.h) fires enabled jobs when they come round and on a
// trigger, and records each run. Agents do not run on this machine, and a
// service only where zori-local was told it runs: those runs say so.

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <span>

#include "local/api/cron_runner.h"
#include "local/api/cron_schedule.h"
#include "local/api/fields.h"
#include "local/api/file_store.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// This limit and the next three are compared with std::string::size(), so they count bytes.
constexpr size_t kMaxJobName = 100;
constexpr size_t kMaxTargetPath = 2048;
constexpr size_t kMaxHttpBody = 64 * 1024;
constexpr size_t kMaxTask = 10000;
constexpr size_t kShownSchedule = 200;  // of a refused one, in its error
constexpr int64_t kRunsShown = 100;
constexpr std::array<std::string_view, 7> kMethods = {"GET",    "POST", "PUT",    "PATCH",
                                                      "DELETE", "HEAD", "OPTIONS"};

// The two entries are steps in order: the second alters a table that the first creates. UNIQUE
// (project_id, name) backs the check in NameTaken, and seq gives runs an order that doesn't depend
// on their timestamps.
const Schema kCronSchema{"cron",
                         {R"sql(
CREATE TABLE cron_jobs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  schedule TEXT NOT NULL,
  target_type TEXT NOT NULL CHECK (target_type IN ('service', 'agent')),
  target_service TEXT,
  target_path TEXT,
  http_method TEXT,
  http_body TEXT,
  target_agent TEXT,
  agent_task TEXT,
  agent_branch TEXT,
  enabled INTEGER NOT NULL,
  last_run_at TEXT,
  last_run_status TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (project_id, name)
);
CREATE TABLE cron_runs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  job_id TEXT NOT NULL REFERENCES cron_jobs(id) ON DELETE CASCADE,
  trigger TEXT NOT NULL,
  status TEXT NOT NULL,
  duration_ms INTEGER,
  error TEXT,
  agent_run_id TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX cron_runs_by_job ON cron_runs(job_id, seq);
)sql",
                          // What a service answered: its status and the start of
                          // its body.
                          R"sql(
ALTER TABLE cron_runs ADD COLUMN status_code INTEGER;
ALTER TABLE cron_runs ADD COLUMN response TEXT;
)sql"}};

// A trigger answers with the run once it has ended, or as it stands after
// this long (the client gives the whole call 30 s).
constexpr auto kTriggerWait = std::chrono::seconds(10);

// Ends in a blank because callers append their WHERE clause directly.
constexpr const char* kJobColumns =
    "SELECT id, name, schedule, target_type, target_service, target_path, http_method, "
    "http_body, target_agent, agent_task, agent_branch, enabled, last_run_at, last_run_status, "
    "created_at, updated_at FROM cron_jobs ";

// These two lists decide which keys belong to which kind of job, both for refusing foreign keys
// and for clearing a target when its type changes. A new target column has to be added here too.
constexpr std::array<std::string_view, 4> kServiceKeys = {"target_service", "target_path",
                                                          "http_method", "http_body"};
constexpr std::array<std::string_view, 3> kAgentKeys = {"target_agent", "agent_task",
                                                        "agent_branch"};

// A job as it is stored, after every check.
struct Job {
  std::string name;
  std::string schedule;
  std::string target_type;
  // Filled for a service job and left empty for an agent job; the next line is the reverse. In a
  // service job that passed ReadJob, only http_body may still be unset.
  std::optional<std::string> target_service, target_path, http_method, http_body;
  std::optional<std::string> target_agent, agent_task, agent_branch;
  bool enabled = true;
};

// An unset field is stored as SQL NULL, which keeps it apart from an empty text.
SqlArg Optional(const std::optional<std::string>& text) {
  return text ? SqlArg(*text) : SqlArg(nullptr);
}

bool HasControl(std::string_view text) {
  // Without the cast, bytes of UTF-8 letters would count as control characters where char is
  // signed: 0xC3 would be -61, which is below 0x20.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

Result<std::string> CheckJobName(const Value& body) {
  auto name = RequiredText(body, "name");
  if (!name) return name;
  if (name->size() > kMaxJobName || HasControl(*name) || !files::IsText(*name)) {
    return Refuse(400, "name must be 1 to " + std::to_string(kMaxJobName) +
                           " characters without control characters");
  }
  return name;
}

// The parsed schedule, or 400 naming what is wrong with it.
Result<cron::Schedule> CheckSchedule(const std::string& text) {
  auto schedule = cron::ParseSchedule(text);
  if (!schedule) {
    // The schedule is clipped because it comes from the caller and could be of any length.
    return Refuse(400,
                  "invalid schedule \"" + Clip(text, kShownSchedule) + "\": " + schedule.error());
  }
  return *schedule;
}

// A body may only carry the target keys of the job's own kind.
Result<void> OnlyOwnTargetKeys(const Value& body, const std::string& type) {
  // The two arrays differ in length and so in type; wrapping both in a span gives the conditional
  // one type. Callers pass a type that ReadJob has already accepted, so anything but "service"
  // means "agent" here.
  std::span<const std::string_view> foreign = type == "service"
                                                  ? std::span<const std::string_view>(kAgentKeys)
                                                  : std::span<const std::string_view>(kServiceKeys);
  for (std::string_view key : foreign) {
    // The presence of the key is what counts, not its value.
    if (body.contains(key)) {
      return Refuse(400, std::string(key) + " does not apply: the job's target type is " + type);
    }
  }
  return {};
}

// Fills in the defaults too: path "/" and method GET. After success the service, path and method
// are set, which Describe relies on when it dereferences them.
Result<void> ReadServiceTarget(const Value& fields, Job& job) {
  ZORI_TRY_ASSIGN(auto service, RequiredName(fields, "target_service"));
  job.target_service = service;
  ZORI_TRY_ASSIGN(auto path, OptionalText(fields, "target_path"));
  job.target_path = path.value_or("/");
  // An empty path fails the first test, so the default applies only when the key is left out.
  // Blanks and line breaks are refused because they separate the parts of an HTTP request line.
  if (!job.target_path->starts_with('/') || job.target_path->size() > kMaxTargetPath ||
      HasControl(*job.target_path) || job.target_path->find(' ') != std::string::npos ||
      !files::IsText(*job.target_path)) {
    return Refuse(400, "target_path must start with '/' and hold at most " +
                           std::to_string(kMaxTargetPath) + " characters, no blanks");
  }
  ZORI_TRY_ASSIGN(auto method, OptionalText(fields, "http_method"));
  std::string upper = method.value_or("GET");
  // Only ASCII letters are changed, whatever the locale: 'g' is 103 and becomes 71, 'G'. So "get"
  // is accepted and stored as "GET".
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  if (std::find(kMethods.begin(), kMethods.end(), upper) == kMethods.end()) {
    return Refuse(400, "http_method must be GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS");
  }
  job.http_method = upper;
  ZORI_TRY_ASSIGN(auto body, OptionalText(fields, "http_body"));
  if (body && body->size() > kMaxHttpBody) {
    return Refuse(400, "http_body is larger than " + std::to_string(kMaxHttpBody) + " bytes");
  }
  job.http_body = body;
  return {};
}

Result<void> ReadAgentTarget(const Value& fields, Job& job) {
  ZORI_TRY_ASSIGN(auto agent, RequiredName(fields, "target_agent"));
  job.target_agent = agent;
  ZORI_TRY_ASSIGN(auto task, RequiredText(fields, "agent_task"));
  if (task.size() > kMaxTask) {
    return Refuse(400, "agent_task is longer than " + std::to_string(kMaxTask) + " bytes");
  }
  job.agent_task = task;
  ZORI_TRY_ASSIGN(auto branch, OptionalText(fields, "agent_branch"));
  // The default passes through the same check as a given branch, and the checked result is what is
  // stored.
  auto checked = files::CheckBranch(branch.value_or("main"));
  if (!checked) return Refuse(400, "agent_branch: ", checked.error());
  job.agent_branch = *checked;
  return {};
}

// A whole job from `fields` (a create's body, or a stored job with an
// update laid over it).
Result<Job> ReadJob(const Value& fields) {
  // Create and update share these checks, so a stored job has passed the same rules whichever way
  // it was written. Database rules such as the unique name are left to the callers.
  Job job;
  ZORI_TRY_ASSIGN(auto name, CheckJobName(fields));
  job.name = name;
  ZORI_TRY_ASSIGN(auto schedule, RequiredText(fields, "schedule"));
  // Parsed only for validity; the job keeps the text, and JobJson parses it again when it needs
  // the next run.
  ZORI_TRY(CheckSchedule(schedule));
  job.schedule = schedule;
  ZORI_TRY_ASSIGN(auto type, RequiredText(fields, "target_type"));
  job.target_type = type;
  // Only the chosen reader runs, and it ignores the other kind's keys. That is why callers also
  // run OnlyOwnTargetKeys on the request body.
  Result<void> target = type == "service" ? ReadServiceTarget(fields, job)
                        : type == "agent" ? ReadAgentTarget(fields, job)
                                          : Refuse(400, "target_type must be service or agent");
  ZORI_TRY(target);
  const Value& enabled = fields["enabled"];
  if (!enabled.is_null() && !enabled.is_bool()) {
    return Refuse(400, "enabled must be true or false");
  }
  // A job is enabled unless told otherwise; a null counts the same as a missing key.
  job.enabled = enabled.is_null() || enabled.as_bool();
  return job;
}

// A job row as the API shows it: the next time its schedule comes round
// (null while it is disabled), when it is fired.
Value JobJson(Platform& platform, Object row) {
  Value job(std::move(row));
  Booleans(job, {"enabled"});
  Object& o = job.as_object();
  // Set to null first, so the key is present even when the job is disabled, the schedule can't be
  // parsed or no next time is found.
  o["next_run_at"] = Value();
  // Works because Booleans ran before it; the column itself is an integer and wouldn't equal true.
  if (o["enabled"] == Value(true)) {
    if (auto schedule = cron::ParseSchedule(job.GetString("schedule"))) {
      if (auto next = cron::NextRun(*schedule, platform.Now())) {
        o["next_run_at"] = Value(Platform::TimeText(*next));
      }
    }
  }
  o["timezone"] = Value("UTC");
  o["runs_on_schedule"] = Value(true);
  return job;
}

// Looks for the id within the project, so a job of another project is answered with 404 like an
// unknown one. Handlers call this before using a job's id by itself.
Result<Object> JobRow(Database& db, const std::string& project_id, const std::string& id) {
  ZORI_TRY_ASSIGN(
      auto row,
      db.SelectOne(std::string(kJobColumns) + "WHERE project_id = ? AND id = ?", {project_id, id}));
  if (!row) return Refuse(404, "cron job not found: " + id);
  return std::move(*row);
}

// except_id leaves the job being updated out of the count; otherwise saving it under its own name
// would be a conflict. Create has no job to leave out.
Result<int64_t> NameTaken(Database& db, const std::string& project_id, const std::string& name,
                          const std::string& except_id) {
  return db.SelectInt(
      "SELECT count(*) FROM cron_jobs WHERE project_id = ? AND name = ? AND id != ?",
      {project_id, name, except_id});
}

// Text for the audit log. It dereferences the optional fields of the job's kind without a test, so
// it needs a Job that came from ReadJob.
std::string Describe(const Job& job) {
  if (job.target_type == "agent") {
    return "agent " + *job.target_agent + " on branch " + *job.agent_branch;
  }
  return *job.http_method + " " + *job.target_path + " on service " + *job.target_service;
}

Result<Reply> ListJobs(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto rows, platform.db().Select(std::string(kJobColumns) +
                                                      "WHERE project_id = ? ORDER BY name, id",
                                                  {access.id}));
  output::Array jobs;
  for (Value& row : rows) jobs.push_back(JobJson(platform, std::move(row.as_object())));
  return Reply::Json(Value(std::move(jobs)));
}

Result<Reply> CreateJob(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto job, ReadJob(body));
  ZORI_TRY(OnlyOwnTargetKeys(body, job.target_type));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Checked in the transaction that inserts, so a taken name gets a readable 409 instead of a
    // constraint error.
    ZORI_TRY_ASSIGN(auto taken, NameTaken(db, access.id, job.name, ""));
    if (taken) return Refuse(409, "a cron job named " + job.name + " already exists");
    std::string id = Platform::NewId("cron");
    std::string now = platform.NowText();
    ZORI_TRY(db.Exec(
        "INSERT INTO cron_jobs (id, project_id, name, schedule, target_type, target_service, "
        "target_path, http_method, http_body, target_agent, agent_task, agent_branch, enabled, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, access.id, job.name, job.schedule, job.target_type, Optional(job.target_service),
         Optional(job.target_path), Optional(job.http_method), Optional(job.http_body),
         Optional(job.target_agent), Optional(job.agent_task), Optional(job.agent_branch),
         job.enabled, now, now}));
    ZORI_TRY(platform.Audit(call, access.id, "create_cron_job", "cron_job", id,
                            job.name + " (" + job.schedule + "): " + Describe(job)));
    // Read back from the table, so the answer has the same shape as GetJob's, with the columns
    // that the INSERT doesn't set.
    ZORI_TRY_ASSIGN(auto row, JobRow(db, access.id, id));
    return Reply::Json(201, JobJson(platform, std::move(row)));
  });
}

Result<Reply> GetJob(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto row, JobRow(platform.db(), access.id, call.Param("job")));
  return Reply::Json(JobJson(platform, std::move(row)));
}

// The stored job with the update's keys laid over it. A changed target
// type starts its target afresh from what the update brings.
Value Merge(const Object& stored, const Value& update) {
  Value merged(stored);
  Object& m = merged.as_object();
  std::string type = update["target_type"].is_string() ? update.GetString("target_type")
                                                       : merged.GetString("target_type");
  // Turning a service job into an agent job drops its stored path, method and body. An update that
  // brings target_agent but no agent_task is then refused by ReadJob, as a create would be.
  if (type != merged.GetString("target_type")) {
    for (std::string_view key : kServiceKeys) m.erase(std::string(key));
    for (std::string_view key : kAgentKeys) m.erase(std::string(key));
  }
  // The stored flag is an integer, which ReadJob would refuse; it is converted before the update's
  // own value can be laid over it, so a wrong type sent by the caller is still noticed.
  Booleans(merged, {"enabled"});
  for (const auto& [key, value] : update.as_object()) m[key] = value;
  return merged;
}

Result<Reply> UpdateJob(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  // Reading, merging and writing share one transaction, so the merge starts from the row that the
  // UPDATE replaces.
  return platform.Transact([&](Database& db) -> Result<Reply> {
    const std::string& id = call.Param("job");
    ZORI_TRY_ASSIGN(auto stored, JobRow(db, access.id, id));
    ZORI_TRY_ASSIGN(auto job, ReadJob(Merge(stored, body)));
    // Checks the body and not the merged job, because the stored row is selected with the columns
    // of both kinds.
    ZORI_TRY(OnlyOwnTargetKeys(body, job.target_type));
    ZORI_TRY_ASSIGN(auto taken, NameTaken(db, access.id, job.name, id));
    if (taken) return Refuse(409, "a cron job named " + job.name + " already exists");
    // The id alone is enough in the WHERE clause: JobRow has already found this job in the
    // caller's project.
    ZORI_TRY(db.Exec(
        "UPDATE cron_jobs SET name = ?, schedule = ?, target_type = ?, target_service = ?, "
        "target_path = ?, http_method = ?, http_body = ?, target_agent = ?, agent_task = ?, "
        "agent_branch = ?, enabled = ?, updated_at = ? WHERE id = ?",
        {job.name, job.schedule, job.target_type, Optional(job.target_service),
         Optional(job.target_path), Optional(job.http_method), Optional(job.http_body),
         Optional(job.target_agent), Optional(job.agent_task), Optional(job.agent_branch),
         job.enabled, platform.NowText(), id}));
    // The audit entry lists the keys that were sent, not their values, whether or not a value
    // differs from the stored one.
    std::string changed;
    for (const auto& [key, value] : body.as_object()) {
      changed += (changed.empty() ? "" : ", ") + key;
    }
    ZORI_TRY(platform.Audit(call, access.id, "update_cron_job", "cron_job", id,
                            job.name + ": " + changed));
    ZORI_TRY_ASSIGN(auto row, JobRow(db, access.id, id));
    return Reply::Json(JobJson(platform, std::move(row)));
  });
}

Result<Reply> DeleteJob(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    const std::string& id = call.Param("job");
    // Read before the delete, both to answer 404 for an unknown job and to keep the name for the
    // audit entry and the reply.
    ZORI_TRY_ASSIGN(auto stored, JobRow(db, access.id, id));
    // Its runs go with it (the foreign key cascades).
    ZORI_TRY(db.Exec("DELETE FROM cron_jobs WHERE id = ?", {id}));
    std::string name = Value(stored).GetString("name");
    ZORI_TRY(platform.Audit(call, access.id, "delete_cron_job", "cron_job", id, name));
    return Reply::Json(
        Value(Object{{"deleted", Value(true)}, {"id", Value(id)}, {"name", Value(name)}}));
  });
}

Result<Value> RunRow(Database& db, const std::string& run_id) {
  ZORI_TRY_ASSIGN(
      auto row,
      db.SelectOne("SELECT id, job_id, trigger, status, status_code, duration_ms, error, response, "
                   "agent_run_id, started_at, finished_at FROM cron_runs WHERE id = ?",
                   {run_id}));
  // A 500 and not a 404, since the run id comes from this program and not from the caller.
  // Deleting the job while a trigger waits can lead here, because its runs are deleted with it.
  if (!row) return Refuse(500, "run vanished: " + run_id);
  return Value(std::move(*row));
}

// Returns a plain Reply, turning an error into one, because it is called from callbacks that have
// no Result to pass on. A run that is still going gets 201 as well.
Reply RunReply(Platform& platform, const std::string& run_id) {
  auto run = RunRow(platform.db(), run_id);
  if (!run) return Reply::Error(run.error().status, run.error().message);
  return Reply::Json(201, *run);
}

// Runs the job now, as its schedule would, and answers with the run:
// ended when its service answered in time, else still running. The
// answer comes when the run ends; no thread waits for the service.
Result<Reply> Trigger(Platform& platform, const std::shared_ptr<CronRunner>& runner, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  const std::string& id = call.Param("job");
  // The row isn't needed; the call makes sure the job belongs to this project before the runner is
  // given a bare id.
  ZORI_TRY(JobRow(platform.db(), access.id, id));
  // Fired before the audit entry is written because the entry records the run's id. If firing
  // fails, nothing is audited.
  ZORI_TRY_ASSIGN(auto run_id, runner->Fire(id, "manual"));
  auto audited = platform.Transact([&](Database&) -> Result<Reply> {
    ZORI_TRY(platform.Audit(call, access.id, "trigger_cron_job", "cron_job", id, run_id));
    return Reply::NoContent();
  });
  ZORI_TRY(audited);
  Reply reply;
  reply.later = std::make_shared<LaterReply>();
  reply.later->timeout = kTriggerWait;
  // The callbacks below run after this function has returned, so they hold copies: a pointer to
  // the platform, the run's id and a shared pointer that keeps the runner alive. Capturing by
  // reference would leave them pointing at dead locals, and call isn't used in them either.
  Platform* where = &platform;
  std::string run = run_id;
  reply.later->start = [where, runner, run](std::function<void(Reply)> answer) {
    runner->WhenEnded(run, [where, run, answer] { answer(RunReply(*where, run)); });
  };
  // Used when the run hasn't ended within kTriggerWait; it reads the row as it is then, and the
  // run itself isn't stopped here.
  reply.later->on_timeout = [where, run] { return RunReply(*where, run); };
  return reply;
}

Result<Reply> Runs(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  const std::string& id = call.Param("job");
  // The query below filters by job alone, so this check ties the job to the project. It also makes
  // an unknown job a 404 instead of an empty list.
  ZORI_TRY(JobRow(platform.db(), access.id, id));
  ZORI_TRY_ASSIGN(
      auto rows,
      platform.db().Select(
          "SELECT id, job_id, trigger, status, status_code, duration_ms, error, response, "
          "agent_run_id, started_at, finished_at FROM cron_runs WHERE job_id = ? "
          "ORDER BY seq DESC LIMIT ?",
          {id, kRunsShown}));
  return Reply::Json(Value(std::move(rows)));
}

}  // namespace

void RegisterCron(Router& router, Platform& platform) {
  platform.AddSchema(kCronSchema);
  // One runner is shared by the platform's background work and the trigger route, so scheduled and
  // manual runs go through the same object.
  auto runner = std::make_shared<CronRunner>(platform);
  platform.AddBackground(runner);
  const std::string jobs = "/projects/{project}/cron";
  const std::string job = jobs + "/{job}";
  router.Add("GET", jobs, [&](Call& c) { return ListJobs(platform, c); });
  router.Add("POST", jobs, [&](Call& c) { return CreateJob(platform, c); });
  router.Add("GET", job, [&](Call& c) { return GetJob(platform, c); });
  router.Add("PATCH", job, [&](Call& c) { return UpdateJob(platform, c); });
  router.Add("DELETE", job, [&](Call& c) { return DeleteJob(platform, c); });
  // The runner is captured by value because it is a local of this function; the handler's copy
  // keeps it alive. The other handlers capture by reference, but use only the platform, which
  // belongs to the caller.
  router.Add("POST", job + "/trigger",
             [&platform, runner](Call& c) { return Trigger(platform, runner, c); });
  router.Add("GET", job + "/runs", [&](Call& c) { return Runs(platform, c); });
}

}  // namespace zori::local
