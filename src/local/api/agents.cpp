// /projects/{project}/agents and /projects/{project}/skills: coding agents
// and the skills a project offers them.
//
// Agents and their configuration are stored for real. A run is recorded
// (who asked, the task, the branch, when), but this machine has no AI model
// to carry it out: every run is settled at once with the status
// not_run_locally and says so in its message and logs, instead of an
// invented result. Skills are the folders under _skills/ of the project's
// files on the default branch, the same files `file` and `repo` change.

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include "local/api/fields.h"
#include "local/api/file_store.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Array;
using output::Object;
using output::Value;

// The size limits are in bytes, not characters: BoundedText and StartRun compare them with the
// length of the string.
constexpr size_t kMaxModel = 200;
constexpr size_t kMaxPrompt = 64 * 1024;
constexpr size_t kMaxSkills = 100;
constexpr size_t kMaxTask = 64 * 1024;
constexpr int64_t kDefaultRunLimit = 100;
// A larger limit is lowered to this value, not refused.
constexpr int64_t kMaxRunLimit = 1000;
constexpr std::string_view kDefaultType = "cursor";
// The closing slash is part of the test. It keeps a folder such as "_skills2/" from matching, and
// Skills cuts exactly this many bytes off each path.
constexpr std::string_view kSkillsDir = "_skills/";
constexpr std::string_view kSkillFile = "SKILL.md";
// Written to the run's status column, and repeated in its logs and in the audit entry.
constexpr std::string_view kNotRun = "not_run_locally";
constexpr std::string_view kNotRunMessage =
    "zori-local has no AI model to run agents: the run was recorded but not carried out, and "
    "nothing was changed";

// An agent is identified by project and name, and runs refer to that pair, so deleting an agent
// removes its runs and deleting a project removes both. The skills column holds a JSON array as
// text. seq gives runs a strict order even when two start within the same second, and the index
// matches the lookup and order of ListRuns.
const Schema kAgentSchema{"agents", {R"sql(
CREATE TABLE agents (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  id TEXT NOT NULL UNIQUE,
  agent_type TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  system_prompt TEXT NOT NULL DEFAULT '',
  skills TEXT NOT NULL DEFAULT '[]',
  identity_username TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
);
CREATE TABLE agent_runs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  agent TEXT NOT NULL,
  task TEXT NOT NULL,
  branch TEXT NOT NULL,
  status TEXT NOT NULL,
  message TEXT NOT NULL,
  logs TEXT NOT NULL,
  started_by TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  duration_seconds INTEGER,
  FOREIGN KEY (project_id, agent) REFERENCES agents(project_id, name) ON DELETE CASCADE
);
CREATE INDEX agent_runs_by_agent ON agent_runs(project_id, agent, seq);
)sql"}};

// Ends in a space so that callers can append a further condition or an ORDER BY. The project id is
// the first parameter.
constexpr const char* kAgentColumns =
    "SELECT id, project_id, name, agent_type, model, system_prompt, skills, identity_username, "
    "created_at, updated_at FROM agents WHERE project_id = ? ";
// Leaves out the logs, which RunLogsOf fetches separately. Callers bind the project id and agent
// name first, then the parameters of whatever they append.
constexpr const char* kRunColumns =
    "SELECT id, agent, task, branch, status, message, started_by, started_at, finished_at, "
    "duration_seconds FROM agent_runs WHERE project_id = ? AND agent = ? ";

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there, below 0x20,
// and accented letters would be refused as control characters.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The agent row as the API shows it: skills as an array.
Value AgentJson(Value row) {
  // A reference into row, so the changes below are made in the value that is returned.
  Object& o = row.as_object();
  auto skills = output::ParseJSON(o["skills"].is_string() ? o["skills"].as_string() : "[]");
  // Text that does not parse, or is not an array, shows as an empty list, so clients can rely on
  // "skills" being an array.
  o["skills"] = skills && skills->is_array() ? std::move(*skills) : Value(Array{});
  return row;
}

// Takes the database as a parameter so that CreateAgent and UpdateAgent can read the row back
// within their own transaction.
Result<Value> AgentRow(Database& db, const std::string& project_id, const std::string& name) {
  ZORI_TRY_ASSIGN(auto row,
                  db.SelectOne(std::string(kAgentColumns) + "AND name = ?", {project_id, name}));
  if (!row) return Refuse(404, "agent not found: " + name);
  return AgentJson(Value(std::move(*row)));
}

// An agent the caller may use, as OpenAgent found it.
struct OpenedAgent {
  // Its id, not the path parameter, is what the queries use for the project.
  ProjectAccess access;
  // The row as it was when the request was opened; UpdateAgent has to read it again after writing.
  Value agent;
  std::string name;
};

// The role is checked before the agent is looked up, so a caller without access is refused without
// learning whether the name exists.
Result<OpenedAgent> OpenAgent(Platform& platform, const Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto name, CheckName("agent", call.Param("agent")));
  ZORI_TRY_ASSIGN(auto agent, AgentRow(platform.db(), access.id, name));
  return OpenedAgent{access, std::move(agent), name};
}

// The configuration members a body may carry, each checked; absent ones
// stay unset.
struct Config {
  // Unset differs from empty throughout: on creation unset takes a default, and on update it keeps
  // the stored value.
  std::optional<std::string> agent_type;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> skills;  // a JSON array, as stored
};

// Whether a text may hold control characters (line breaks among them).
enum class Controls { kAllowed, kRefused };

// There are three outcomes: an error, an unset optional when the body lacks the key, or the
// checked text.
Result<std::optional<std::string>> BoundedText(const Value& body, std::string_view key, size_t max,
                                               Controls controls) {
  auto text = OptionalText(body, key);
  // Passes on both an error from OptionalText and an absent value, so the checks below can
  // dereference the text.
  if (!text || !*text) return text;
  // The limit itself is allowed: a model of 200 bytes passes and one of 201 is refused.
  if ((*text)->size() > max) {
    return Refuse(400, std::string(key) + " is longer than " + std::to_string(max) + " bytes");
  }
  if (controls == Controls::kRefused && HasControl(**text)) {
    return Refuse(400, std::string(key) + " must not hold control characters");
  }
  return text;
}

// Checks the form of the names only; whether such a skill exists in the project's files is not
// looked up.
Result<std::optional<std::string>> SkillList(const Value& body) {
  const Value& skills = body["skills"];
  // null counts as not given and leaves the stored list alone. An empty array is a value, and
  // clears the list on update.
  if (skills.is_null()) return std::optional<std::string>();
  if (!skills.is_array()) return Refuse(400, "skills must be an array of skill names");
  if (skills.as_array().size() > kMaxSkills) {
    return Refuse(400, "an agent has at most " + std::to_string(kMaxSkills) + " skills");
  }
  for (const Value& skill : skills.as_array()) {
    if (!skill.is_string()) return Refuse(400, "skills must be an array of skill names");
    ZORI_TRY(CheckName("skill", skill.as_string()));
  }
  // Serialised the way the column stores it, for example ["lint","deploy"], and parsed again by
  // AgentJson.
  return std::optional<std::string>(output::WriteCompact(skills));
}

// Checks the members one after another and returns the first error, so nothing is written from a
// body that is only partly valid. Defaults are left to CreateAgent; filling them in here would
// make each update reset the members it does not mention.
Result<Config> ReadConfig(const Value& body) {
  Config config;
  ZORI_TRY_ASSIGN(auto type, OptionalText(body, "agent_type"));
  // The two kinds of agent the platform knows.
  if (type && *type != "cursor" && *type != "claude") {
    return Refuse(400, "agent_type must be cursor or claude");
  }
  config.agent_type = type;
  // Control characters are refused because the model is written into the audit detail and the
  // first log line of a run, where a line break would split the entry.
  ZORI_TRY_ASSIGN(auto model, BoundedText(body, "model", kMaxModel, Controls::kRefused));
  config.model = model;
  // A prompt may run over several lines, so line breaks are let through.
  ZORI_TRY_ASSIGN(auto prompt, BoundedText(body, "system_prompt", kMaxPrompt, Controls::kAllowed));
  config.system_prompt = prompt;
  ZORI_TRY_ASSIGN(auto skills, SkillList(body));
  config.skills = skills;
  return config;
}

// Lists the members that are set, for the audit entry: model "m1" with a prompt gives "model=m1,
// system_prompt". UpdateAgent also takes an empty result to mean there is nothing to change, so a
// new Config member has to be added here or an update of it alone would be ignored.
std::string ConfigDetail(const Config& config) {
  std::string detail;
  enum class Show { kKey, kKeyAndValue };
  auto add = [&](std::string_view key, const std::optional<std::string>& value, Show show) {
    if (!value) return;
    detail += (detail.empty() ? "" : ", ") + std::string(key);
    // Values are clipped to keep the entry short. The prompt, which may be 64 KiB, appears by its
    // key only.
    if (show == Show::kKeyAndValue) detail += "=" + Clip(*value, 80);
  };
  add("agent_type", config.agent_type, Show::kKeyAndValue);
  add("model", config.model, Show::kKeyAndValue);
  add("system_prompt", config.system_prompt, Show::kKey);
  add("skills", config.skills, Show::kKeyAndValue);
  return detail;
}

Result<Reply> ListAgents(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto rows,
                  platform.db().Select(std::string(kAgentColumns) + "ORDER BY name", {access.id}));
  Array agents;
  for (Value& row : rows) agents.push_back(AgentJson(std::move(row)));
  return Reply::Json(Value(std::move(agents)));
}

Result<Reply> CreateAgent(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto name, RequiredText(body, "name"));
  ZORI_TRY(CheckName("agent", name));
  ZORI_TRY_ASSIGN(auto config, ReadConfig(body));
  // The default applies to new agents only; an update that omits the type keeps the stored one.
  if (!config.agent_type) config.agent_type = std::string(kDefaultType);
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Taken once, so that created_at and updated_at are equal on a new agent.
    std::string now = platform.NowText();
    // The agent works under the identity of the user who made it.
    ZORI_TRY_ASSIGN(
        auto inserted,
        db.Exec(
            "INSERT INTO agents (project_id, name, id, agent_type, model, system_prompt, skills, "
            "identity_username, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT (project_id, name) DO NOTHING",
            {access.id, name, Platform::NewId("agt"), *config.agent_type, config.model.value_or(""),
             config.system_prompt.value_or(""), config.skills.value_or("[]"), call.Me().username,
             now, now}));
    // The insert does nothing when the name is taken, so a count of zero means a duplicate.
    // Checking and inserting are thus one statement, with no gap for another request between them.
    if (inserted == 0) return Refuse(409, "agent already exists: " + name);
    ZORI_TRY(platform.Audit(call, access.id, "create_agent", "agent", name, ConfigDetail(config)));
    ZORI_TRY_ASSIGN(auto agent, AgentRow(db, access.id, name));
    return Reply::Json(201, agent);
  });
}

Result<Reply> GetAgent(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto a, OpenAgent(platform, call));
  return Reply::Json(a.agent);
}

// Changes only the members present in the body. The agent's name, and with it the link to its
// runs, stays as it is.
Result<Reply> UpdateAgent(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto a, OpenAgent(platform, call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto config, ReadConfig(body));
  std::string detail = ConfigDetail(config);
  // A body without configuration members returns the agent as it was opened: updated_at is not
  // touched and no audit entry is made.
  if (detail.empty()) return Reply::Json(a.agent);
  // NULL makes COALESCE keep the column's present value. With only a model given, the other three
  // are bound as NULL and stay. An empty string is not NULL, so a prompt can be cleared with "".
  auto or_null = [](const std::optional<std::string>& v) {
    return v ? SqlArg(*v) : SqlArg(nullptr);
  };
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY(db.Exec(
        "UPDATE agents SET agent_type = COALESCE(?, agent_type), model = COALESCE(?, model), "
        "system_prompt = COALESCE(?, system_prompt), skills = COALESCE(?, skills), "
        "updated_at = ? WHERE project_id = ? AND name = ?",
        {or_null(config.agent_type), or_null(config.model), or_null(config.system_prompt),
         or_null(config.skills), platform.NowText(), a.access.id, a.name}));
    ZORI_TRY(platform.Audit(call, a.access.id, "update_agent", "agent", a.name, detail));
    ZORI_TRY_ASSIGN(auto agent, AgentRow(db, a.access.id, a.name));
    return Reply::Json(agent);
  });
}

Result<Reply> DeleteAgent(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto a, OpenAgent(platform, call));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Counted before the delete, as the cascade leaves nothing to count for the audit entry and
    // the reply.
    ZORI_TRY_ASSIGN(
        auto runs,
        db.SelectInt("SELECT count(*) FROM agent_runs WHERE project_id = ? AND agent = ?",
                     {a.access.id, a.name}));
    // Its runs go with it (the foreign key cascades).
    ZORI_TRY(
        db.Exec("DELETE FROM agents WHERE project_id = ? AND name = ?", {a.access.id, a.name}));
    ZORI_TRY(platform.Audit(call, a.access.id, "delete_agent", "agent", a.name,
                            std::to_string(runs) + " runs"));
    return Reply::Json(
        Value(Object{{"deleted", Value(true)}, {"name", Value(a.name)}, {"runs", Value(runs)}}));
  });
}

// --- skills

struct Skill {
  std::vector<std::string> files;  // below the skill's folder
  // Empty when the folder has no SKILL.md at its top; GetSkill tests for that.
  std::string instructions_blob;
  bool has_scripts = false;
};

// The skills of the project's default branch, by name.
Result<std::map<std::string, Skill>> Skills(Platform& platform, const std::string& project_id) {
  // An empty ref name asks for the default branch.
  ZORI_TRY_ASSIGN(auto ref, files::ResolveRef(platform, project_id, ""));
  ZORI_TRY_ASSIGN(auto snapshot, files::SnapshotAt(platform, project_id, ref));
  // A std::map, so ListSkills gets the skills in order of name without sorting.
  std::map<std::string, Skill> skills;
  for (const auto& [path, entry] : snapshot) {
    if (!path.starts_with(kSkillsDir)) continue;
    std::string_view rest = std::string_view(path).substr(kSkillsDir.size());
    // For "_skills/lint/scripts/run.sh" the rest is "lint/scripts/run.sh": the slash at 4 gives
    // the skill "lint" and the inner path "scripts/run.sh". "_skills/README.md" has no further
    // slash and is skipped.
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;  // a file beside the skills, not one
    // The first file seen creates the entry, so a folder counts as a skill even without a
    // SKILL.md.
    Skill& skill = skills[std::string(rest.substr(0, slash))];
    std::string inner(rest.substr(slash + 1));
    if (inner.starts_with("scripts/")) skill.has_scripts = true;
    // Compared with the whole inner path, so a SKILL.md in a subfolder is listed as a file but not
    // taken as the instructions.
    if (inner == kSkillFile) skill.instructions_blob = entry.blob;
    // Has to be the last use of inner, which is moved away here.
    skill.files.push_back(std::move(inner));
  }
  return skills;
}

// The summary shared by the list and the single view. It gives the number of files, while GetSkill
// adds their names.
Value SkillJson(const std::string& name, const Skill& skill) {
  return Value(Object{{"name", Value(name)},
                      {"source", Value("project")},
                      {"path", Value(std::string(kSkillsDir) + name)},
                      {"has_scripts", Value(skill.has_scripts)},
                      {"file_count", Value(static_cast<int64_t>(skill.files.size()))}});
}

Result<Reply> ListSkills(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto skills, Skills(platform, access.id));
  Array list;
  for (const auto& [name, skill] : skills) list.push_back(SkillJson(name, skill));
  return Reply::Json(Value(Object{{"skills", Value(std::move(list))}}));
}

Result<Reply> GetSkill(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  const std::string& name = call.Param("skill");
  // Builds the full set and picks one from it, so a skill looks the same here as in the list.
  ZORI_TRY_ASSIGN(auto skills, Skills(platform, access.id));
  auto found = skills.find(name);
  if (found == skills.end()) return Refuse(404, "skill not found: " + name);
  Value skill = SkillJson(name, found->second);
  Array files;
  for (const std::string& file : found->second.files) files.emplace_back(file);
  skill.as_object()["files"] = Value(std::move(files));
  // Stays null when there is no SKILL.md or when its content is not text, so the reply carries the
  // key in each case.
  Value instructions;
  if (!found->second.instructions_blob.empty()) {
    ZORI_TRY_ASSIGN(auto text,
                    files::ReadBlob(platform, access.id, found->second.instructions_blob));
    if (files::IsText(text)) instructions = Value(std::move(text));
  }
  skill.as_object()["instructions"] = std::move(instructions);
  return Reply::Json(skill);
}

// --- runs

Result<Value> RunRow(Database& db, const OpenedAgent& a, const std::string& id) {
  // Matches the project and the agent as well as the id, so another agent's run is reported as not
  // found.
  ZORI_TRY_ASSIGN(auto row,
                  db.SelectOne(std::string(kRunColumns) + "AND id = ?", {a.access.id, a.name, id}));
  if (!row) return Refuse(404, "run not found: " + id);
  return Value(std::move(*row));
}

// Makes two lines with the same time: who asked for which agent and branch, then the status with
// its explanation. The model is mentioned only if one is set, as in "(cursor, model m1)" against
// "(cursor)".
std::string RunLogs(const OpenedAgent& a, const std::string& who, const std::string& branch,
                    const std::string& now) {
  const Value& agent = a.agent;
  std::string model = agent.GetString("model");
  return now + " run requested by " + who + ": agent " + a.name + " (" +
         agent.GetString("agent_type") + (model.empty() ? "" : ", model " + model) +
         ") on branch " + branch + "\n" + now + " " + std::string(kNotRun) + ": " +
         std::string(kNotRunMessage);
}

// The task, the branch and the agent are all checked before the transaction opens, so a refused
// request leaves no run and no audit entry.
Result<Reply> StartRun(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto a, OpenAgent(platform, call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto task, RequiredText(body, "task"));
  if (task.size() > kMaxTask) {
    return Refuse(400, "task is longer than " + std::to_string(kMaxTask) + " bytes");
  }
  ZORI_TRY_ASSIGN(auto branch, OptionalText(body, "branch"));
  std::string branch_name;
  // An empty branch is treated like a missing one.
  if (branch && !branch->empty()) {
    ZORI_TRY_ASSIGN(auto checked, files::CheckBranch(*branch));
    branch_name = checked;
  } else {
    // The default branch is resolved to its name now, so the run records the branch that was meant
    // even if the default changes later.
    ZORI_TRY_ASSIGN(auto ref, files::ResolveRef(platform, a.access.id, ""));
    branch_name = ref.branch;
  }
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string id = Platform::NewId("run");
    // One time serves as start, finish and log stamp, which agrees with the fixed duration of 0 in
    // the insert.
    std::string now = platform.NowText();
    // Settled the moment it is asked for: there is nothing here to run it.
    ZORI_TRY(db.Exec(
        "INSERT INTO agent_runs (id, project_id, agent, task, branch, status, message, logs, "
        "started_by, started_at, finished_at, duration_seconds) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        {id, a.access.id, a.name, task, branch_name, kNotRun, kNotRunMessage,
         RunLogs(a, call.Me().username, branch_name, now), call.Me().username, now, now}));
    ZORI_TRY(platform.Audit(call, a.access.id, "run_agent", "agent", a.name,
                            id + " on " + branch_name + ": " + std::string(kNotRun)));
    ZORI_TRY_ASSIGN(auto run, RunRow(db, a, id));
    return Reply::Json(201, run);
  });
}

// Reads the limit parameter: absent gives 100, "5" gives 5, and "5000" is lowered to 1000.
Result<int64_t> Limit(const Call& call) {
  std::string text = call.Query("limit");
  if (text.empty()) return kDefaultRunLimit;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is not a digit, so the end has to be checked too:
  // "10x" would otherwise pass as 10. A number too large for int64_t sets ec, and "0" and "-3"
  // fail the last test.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return Refuse(400, "limit must be a whole number of at least 1");
  }
  return std::min(n, kMaxRunLimit);
}

Result<Reply> ListRuns(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto a, OpenAgent(platform, call));
  ZORI_TRY_ASSIGN(auto limit, Limit(call));
  // Ordered by seq rather than by start time, so the newest run comes first even among runs of the
  // same second.
  ZORI_TRY_ASSIGN(auto rows,
                  platform.db().Select(std::string(kRunColumns) + "ORDER BY seq DESC LIMIT ?",
                                       {a.access.id, a.name, limit}));
  return Reply::Json(Value(std::move(rows)));
}

Result<Reply> GetRun(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto a, OpenAgent(platform, call));
  ZORI_TRY_ASSIGN(auto run, RunRow(platform.db(), a, call.Param("run")));
  return Reply::Json(run);
}

// Selects the logs column that kRunColumns leaves out, with the same match on project, agent and
// id as RunRow.
Result<Reply> RunLogsOf(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto a, OpenAgent(platform, call));
  const std::string& id = call.Param("run");
  ZORI_TRY_ASSIGN(
      auto row,
      platform.db().SelectOne(
          "SELECT id, status, logs FROM agent_runs WHERE project_id = ? AND agent = ? AND id = ?",
          {a.access.id, a.name, id}));
  if (!row) return Refuse(404, "run not found: " + id);
  return Reply::Json(Value(std::move(*row)));
}

Result<Reply> CancelRun(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto a, OpenAgent(platform, call));
  // Looked up first so that an unknown run gives 404. For a run that exists the answer is 409 with
  // its stored status.
  ZORI_TRY_ASSIGN(auto run, RunRow(platform.db(), a, call.Param("run")));
  // No run is ever under way here, so there is nothing to stop.
  return Refuse(409, "run " + call.Param("run") + " is " + run.GetString("status") +
                         "; only a queued or running run can be cancelled");
}

}  // namespace

// The lambdas use only platform, which has to outlive the router. The path strings are locals of
// this function, so a handler must not refer to them.
void RegisterAgents(Router& router, Platform& platform) {
  // Registers the tables that these handlers query, so an Agents route without this call would
  // have nothing to read from.
  platform.AddSchema(kAgentSchema);
  const std::string agents = "/projects/{project}/agents";
  const std::string agent = agents + "/{agent}";
  const std::string run = agent + "/runs/{run}";
  router.Add("GET", agents, [&](Call& c) { return ListAgents(platform, c); });
  router.Add("POST", agents, [&](Call& c) { return CreateAgent(platform, c); });
  router.Add("GET", agent, [&](Call& c) { return GetAgent(platform, c); });
  router.Add("PUT", agent, [&](Call& c) { return UpdateAgent(platform, c); });
  router.Add("DELETE", agent, [&](Call& c) { return DeleteAgent(platform, c); });
  router.Add("POST", agent + "/run", [&](Call& c) { return StartRun(platform, c); });
  router.Add("GET", agent + "/runs", [&](Call& c) { return ListRuns(platform, c); });
  router.Add("GET", run, [&](Call& c) { return GetRun(platform, c); });
  router.Add("GET", run + "/logs", [&](Call& c) { return RunLogsOf(platform, c); });
  router.Add("POST", run + "/cancel", [&](Call& c) { return CancelRun(platform, c); });
  router.Add("GET", "/projects/{project}/skills", [&](Call& c) { return ListSkills(platform, c); });
  router.Add("GET", "/projects/{project}/skills/{skill}",
             [&](Call& c) { return GetSkill(platform, c); });
}

}  // namespace zori::local
