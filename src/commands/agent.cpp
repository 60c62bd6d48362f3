/*
 * Implements the "agent" command group: managing agents, listing skills, and starting, following
 * and cancelling runs. RegisterAgent ties each subcommand to a handler, which builds a path under
 * the current project and sends one request. Handlers that show the answer as it comes use
 * CallAndPrint; those that pick out or reshape parts of it get the text from FetchBody and print
 * it themselves. The project is resolved while the path is built, so commands that require one
 * stop before anything is sent.
 */
#include <string>

#include "commands/common.h"
#include "commands/complete.h"
#include "commands/duration.h"
#include "commands/lists.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

// Commands that create or change something stop when no project resolves;
// the read-only ones and delete/cancel go on with an empty project id and
// show the platform's answer.
enum class NoProject { kStop, kGoOn };

// With kGoOn and no project the result is "/projects//agents": the empty segment goes to the
// platform, which answers for it.
std::string AgentsPath(NoProject rule) {
  const std::string project = rule == NoProject::kStop ? RequireProject() : ProjectOrEmpty();
  return "/projects/" + project + "/agents";
}

std::string AgentPath(NoProject rule, const std::string& name) {
  return AgentsPath(rule) + "/" + name;
}

// Gives a JSON array even for a single name, since the platform is sent a list in both create and
// update.
Value SkillsValue(std::string_view text) {
  output::Array skills;
  for (std::string& skill : splitSkills(text)) skills.emplace_back(std::move(skill));
  return Value(std::move(skills));
}

// For handlers that need the body before printing. Both the request and the check of its answer go
// through OrDie, so callers hold a usable body and need no error handling of their own.
std::string FetchBody(const std::string& path) {
  auto response = OrDie(client::Request("GET", path));
  return OrDie(client::CheckResponse(response));
}

// Optional fields are left out when their text is empty, so the platform sees a missing key and
// not an empty value. The path comes first so that a missing project ends the command before the
// body is built.
void RunAgentCreate(cli::Command& cmd, const cli::Args& args) {
  std::string path = AgentsPath(NoProject::kStop);
  Object body{{"name", Value(args[0])}};
  // The type goes out as typed: which types exist is the platform's call.
  if (const std::string& type = cmd.GetString("type"); !type.empty()) {
    body["agent_type"] = Value(type);
  }
  if (const std::string& model = cmd.GetString("model"); !model.empty()) {
    body["model"] = Value(model);
  }
  if (const std::string& prompt = cmd.GetString("system-prompt"); !prompt.empty()) {
    body["system_prompt"] = Value(prompt);
  }
  if (const std::string& skills = cmd.GetString("skills"); !skills.empty()) {
    body["skills"] = SkillsValue(skills);
  }
  CallAndPrint("POST", path, client::RequestBody::Json(Value(std::move(body))));
}

// Uses kStop although it only reads: without a project it ends before sending a request, unlike
// get, runs and logs.
void RunAgentList(cli::Command&, const cli::Args&) {
  std::string body = FetchBody(AgentsPath(NoProject::kStop));
  output::PrintTable(output::ParseJSONArray(body),
                     {"name", "agent_type", "model", "identity_username", "created_at"});
}

void RunAgentGet(cli::Command&, const cli::Args& args) {
  CallAndPrint("GET", AgentPath(NoProject::kGoOn, args[0]));
}

void RunAgentUpdate(cli::Command& cmd, const cli::Args& args) {
  std::string path = AgentPath(NoProject::kStop, args[0]);
  Object body;
  // Unlike the two fields below, an empty model counts as not given, so --model "" alone ends at
  // "Nothing to update."
  if (const std::string& model = cmd.GetString("model"); !model.empty()) {
    body["model"] = Value(model);
  }
  // Given at all, even empty: an empty prompt or skill list clears it.
  if (cmd.Changed("system-prompt")) body["system_prompt"] = Value(cmd.GetString("system-prompt"));
  if (cmd.Changed("skills")) body["skills"] = SkillsValue(cmd.GetString("skills"));
  // The project was already resolved above, so a missing one is reported even when there is
  // nothing to change.
  if (body.empty()) {
    Note("Nothing to update.\n");
    return;
  }
  CallAndPrint("PUT", path, client::RequestBody::Json(Value(std::move(body))));
}

// One command with two forms: with a name it prints that skill's details as they come, without one
// it lists all skills as a table.
void RunAgentSkills(cli::Command&, const cli::Args& args) {
  const std::string skills_path = "/projects/" + RequireProject() + "/skills";
  if (!args.empty()) {
    CallAndPrint("GET", skills_path + "/" + args[0]);
    return;
  }
  Value answer = output::ParseJSONObject(FetchBody(skills_path));
  const Value& skills = answer["skills"];
  // An answer without a list of skills prints nothing at all, not even a table heading.
  if (!skills.is_array()) return;
  output::Array rows;
  for (const Value& skill : skills.as_array()) {
    // Entries that are not objects have no columns to show and are left out.
    if (skill.is_object()) rows.push_back(skill);
  }
  output::PrintTable(rows, {"name", "source", "has_scripts"});
}

void RunAgentDelete(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", AgentPath(NoProject::kGoOn, args[0]));
}

// The task is a single argument, so one of several words has to be quoted in the shell.
// ExactArgs(2) in RegisterAgent guarantees that args[1] exists.
void RunAgentRun(cli::Command& cmd, const cli::Args& args) {
  std::string path = AgentPath(NoProject::kStop, args[0]) + "/run";
  Object body{{"task", Value(args[1])}};
  // Without --branch the platform picks its default branch.
  if (const std::string& branch = cmd.GetString("branch"); !branch.empty()) {
    body["branch"] = Value(branch);
  }
  CallAndPrint("POST", path, client::RequestBody::Json(Value(std::move(body))));
}

void RunAgentRuns(cli::Command&, const cli::Args& args) {
  output::Array rows =
      output::ParseJSONArray(FetchBody(AgentPath(NoProject::kGoOn, args[0]) + "/runs"));
  // Adds a readable "duration" to each row, because the table shows that column and not the raw
  // seconds. Rows that are not objects are passed on unchanged.
  for (Value& row : rows) {
    if (!row.is_object()) continue;
    const Value& seconds = row["duration_seconds"];
    // A run without a numeric duration gets an empty cell. The text is finished before the row
    // gains its new key, as `seconds` refers into that same row.
    std::string duration =
        seconds.is_number() ? fmtDuration(TruncateSeconds(seconds.as_number())) : "";
    row.as_object()["duration"] = Value(std::move(duration));
  }
  output::PrintTable(rows, {"id", "status", "started_at", "finished_at", "duration"});
}

// Prints the status, a rule of 60 dashes and then the log text. If the answer holds no log text,
// the output ends after the rule.
void RunAgentLogs(cli::Command&, const cli::Args& args) {
  std::string path = AgentPath(NoProject::kGoOn, args[0]) + "/runs/" + args[1] + "/logs";
  Value answer = output::ParseJSONObject(FetchBody(path));
  Print("Status: " + output::Render(answer["status"]) + "\n");
  Println(std::string(60, '-'));
  if (const Value& logs = answer["logs"]; logs.is_string()) Println(logs.as_string());
}

void RunAgentCancel(cli::Command&, const cli::Args& args) {
  CallAndPrint("POST", AgentPath(NoProject::kGoOn, args[0]) + "/runs/" + args[1] + "/cancel");
}

}  // namespace

void RegisterAgent(cli::Command& root) {
  cli::Command& group = root.Add({.use = "agent", .short_help = "AI coding agent management"});
  addProjectFlag(group);

  cli::Command& create = group.Add(
      {.use = "create <name>", .short_help = "Create an agent", .args = cli::ExactArgs(1)},
      RunAgentCreate);
  // Because of this default, create sends "cursor" as the type unless told otherwise. The two
  // names are offered for completion; RunAgentCreate does not check against them.
  create.String("type", 0, "cursor", "Agent type: cursor or claude")
      .CompleteWith(OneOf({"cursor", "claude"}));
  create.String("model", 0, "", "Model name");
  create.String("system-prompt", 0, "", "System prompt");
  create.String("skills", 0, "", "Comma-separated list of skill names from _skills/");

  group.Add({.use = "list", .short_help = "List agents"}, RunAgentList);

  group.Add({.use = "get <name>",
             .short_help = "Get agent details",
             .args = cli::ExactArgs(1),
             .arg_values = {AgentNames()}},
            RunAgentGet);

  cli::Command& update = group.Add({.use = "update <name>",
                                    .short_help = "Update agent config",
                                    .args = cli::ExactArgs(1),
                                    .arg_values = {AgentNames()}},
                                   RunAgentUpdate);
  // All three default to empty text, so only Changed can tell --skills "" from no flag at all;
  // RunAgentUpdate depends on that for the prompt and the skills.
  update.String("model", 0, "", "Model name");
  update.String("system-prompt", 0, "", "System prompt");
  update.String("skills", 0, "", "Comma-separated skill names (empty string clears all)");

  // Sets no argument rule here, as the name is optional; the handler looks at the first argument
  // only.
  group.Add({.use = "skills [name]", .short_help = "List available skills or show skill details"},
            RunAgentSkills);

  group.Add({.use = "delete <name>",
             .short_help = "Delete an agent",
             .args = cli::ExactArgs(1),
             .arg_values = {AgentNames()}},
            RunAgentDelete);

  cli::Command& run = group.Add({.use = "run <name> <task>",
                                 .short_help = "Run agent on a task",
                                 .args = cli::ExactArgs(2),
                                 .arg_values = {AgentNames()}},
                                RunAgentRun);
  run.String("branch", 0, "", "Git branch (default: main)");

  group.Add({.use = "runs <name>",
             .short_help = "List agent runs",
             .args = cli::ExactArgs(1),
             .arg_values = {AgentNames()}},
            RunAgentRuns);
  // Completion values are given for the agent name only; the run id has to be typed, for instance
  // from the output of "runs".
  group.Add({.use = "logs <name> <run_id>",
             .short_help = "Get run logs",
             .args = cli::ExactArgs(2),
             .arg_values = {AgentNames()}},
            RunAgentLogs);
  group.Add({.use = "cancel <name> <run_id>",
             .short_help = "Cancel a running agent",
             .args = cli::ExactArgs(2),
             .arg_values = {AgentNames()}},
            RunAgentCancel);

  group.SetManSections([] {
    return GroupManSections({{"Create an agent that may use two skills from _skills/:",
                              "zori agent create reviewer --type claude --skills lint,tests"},
                             {"Give it a task on a branch, then read its runs:",
                              "zori agent run reviewer \"Review the last commit\" --branch main"},
                             {"", "zori agent runs reviewer"}});
  });
}

}  // namespace zori::commands
