/*
 * Declares the cron command group and turns each subcommand's arguments and flags into a request
 * under the project's cron path. RegisterCron declares the flags and the handlers look them up by
 * name, so a renamed flag or changed default has to be followed in both places. The list and runs
 * commands fetch rows and print tables, while the others hand the platform's answer to
 * CallAndPrint. Create and update first build a JSON object from the flags, and what they leave
 * out of it matters as much as what they put in.
 */
#include <string>

#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

// Every cron command goes on without a project: the request then carries
// an empty segment and the platform's answer tells the user what is wrong.
std::string JobsPath() { return "/projects/" + ProjectOrEmpty() + "/cron"; }

std::string JobPath(const std::string& job_id) { return JobsPath() + "/" + job_id; }

// Unlike CallAndPrint, this keeps the answer for the caller to reshape or tabulate. A transport
// failure or an error status ends the process before parsing, so an error body is never read as
// rows.
output::Array FetchRows(const std::string& path) {
  auto response = OrDie(client::Request("GET", path));
  std::string body = OrDie(client::CheckResponse(response));
  return output::ParseJSONArray(body);
}

// The list shows one "target" column for both kinds of job and "yes"/"no"
// for the switch, so the table reads at a glance.
void RewriteJobRow(Value& row) {
  // as_object() below needs an object, so a row of another kind is left as it came.
  if (!row.is_object()) return;
  Object& job = row.as_object();
  // A row without the member stays without it, while a value that is not a boolean reads as "no".
  if (row.contains("enabled")) {
    const bool on = job["enabled"].is_bool() && job["enabled"].as_bool();
    job["enabled"] = Value(on ? "yes" : "no");
  }
  // An agent job for reviewer gives "agent:reviewer"; a service job for api with path /cleanup
  // gives "api /cleanup". A type other than "agent" takes the service form.
  std::string target = row.GetString("target_type") == "agent"
                           ? "agent:" + row.GetString("target_agent")
                           : row.GetString("target_service") + " " + row.GetString("target_path");
  job["target"] = Value(std::move(target));
}

void RunCronList(cli::Command&, const cli::Args&) {
  output::Array rows = FetchRows(JobsPath());
  // The rewrite has to come before printing, because it fills in the "target" column named below.
  for (Value& row : rows) RewriteJobRow(row);
  output::PrintTable(rows, {"id", "name", "schedule", "target", "enabled"});
}

void RunCronCreate(cli::Command& cmd, const cli::Args& args) {
  std::string path = JobsPath();
  std::string type = cmd.GetString("type");
  // An explicit --type wins. Without one, a third argument selects a service even when --agent is
  // given too, and two arguments with --agent select an agent: "create weekly @weekly --agent
  // reviewer" becomes an agent job.
  if (type.empty()) {
    if (args.size() == 3) {
      type = "service";
    } else if (!cmd.GetString("agent").empty()) {
      type = "agent";
    } else {
      Die("Specify a service as a positional arg or use --type agent with --agent and --task");
    }
  }

  Object body{{"name", Value(args[0])}, {"schedule", Value(args[1])}, {"target_type", Value(type)}};
  if (type == "agent") {
    const std::string& agent = cmd.GetString("agent");
    const std::string& task = cmd.GetString("task");
    if (agent.empty() || task.empty()) Die("--agent and --task are required when --type is agent");
    body["target_agent"] = Value(agent);
    body["agent_task"] = Value(task);
    // The flag defaults to "main", so the member is left out only when --branch is given as empty.
    if (const std::string& branch = cmd.GetString("branch"); !branch.empty()) {
      body["agent_branch"] = Value(branch);
    }
  } else {
    // Inference alone would guarantee a third argument, but an explicit --type service with two
    // arguments also gets here, and args[2] would then be out of range.
    if (args.size() < 3)
      Die("Service name is required as a positional argument for service target");
    body["target_service"] = Value(args[2]);
    // Path and method are sent even when not typed, as their flags default to "/" and "GET".
    body["target_path"] = Value(cmd.GetString("path"));
    body["http_method"] = Value(cmd.GetString("method"));
    if (const std::string& http_body = cmd.GetString("body"); !http_body.empty()) {
      body["http_body"] = Value(http_body);
    }
  }
  CallAndPrint("POST", path, client::RequestBody::Json(Value(std::move(body))));
}

void RunCronGet(cli::Command&, const cli::Args& args) { CallAndPrint("GET", JobPath(args[0])); }

// Builds a partial update holding only the fields the user named, so the PATCH does not mention
// the others.
void RunCronUpdate(cli::Command& cmd, const cli::Args& args) {
  std::string path = JobPath(args[0]);
  Object body;
  // Treats an empty value as not given, which works because the update flags read this way default
  // to empty.
  auto set_if_not_empty = [&](std::string_view flag, const char* key) {
    if (const std::string& value = cmd.GetString(flag); !value.empty()) body[key] = Value(value);
  };
  set_if_not_empty("name", "name");
  set_if_not_empty("schedule", "schedule");
  set_if_not_empty("service", "target_service");
  set_if_not_empty("path", "target_path");
  set_if_not_empty("method", "http_method");
  // An explicit empty --body clears the stored body (null); an explicit
  // empty --branch is sent as is for the platform to judge.
  if (cmd.Changed("body")) {
    const std::string& http_body = cmd.GetString("body");
    body["http_body"] = http_body.empty() ? Value() : Value(http_body);
  }
  set_if_not_empty("agent", "target_agent");
  set_if_not_empty("task", "agent_task");
  if (cmd.Changed("branch")) body["agent_branch"] = Value(cmd.GetString("branch"));
  // With neither switch the member is left out; --enable alone sends true, and --disable sends
  // false.
  const bool enable = cmd.GetBool("enable");
  const bool disable = cmd.GetBool("disable");
  // Both switches at once: disabling is the safer reading.
  if (enable || disable) body["enabled"] = Value(enable && !disable);

  // A cleared body still counts as a change: --body "" alone leaves http_body set to null in the
  // object, so the request is sent.
  if (body.empty()) {
    Note("Nothing to update.\n");
    return;
  }
  CallAndPrint("PATCH", path, client::RequestBody::Json(Value(std::move(body))));
}

void RunCronDelete(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", JobPath(args[0]));
}

void RunCronTrigger(cli::Command&, const cli::Args& args) {
  CallAndPrint("POST", JobPath(args[0]) + "/trigger");
}

void RunCronRuns(cli::Command&, const cli::Args& args) {
  output::Array rows = FetchRows(JobPath(args[0]) + "/runs");
  output::PrintTable(rows, {"id", "status", "duration_ms", "error", "agent_run_id", "started_at"});
}

}  // namespace

void RegisterCron(cli::Command& root) {
  cli::Command& group = root.Add({.use = "cron", .short_help = "Cron job management"});
  // The flag is persistent, so the subcommands accept it too; JobsPath picks up its value through
  // ProjectOrEmpty.
  addProjectFlag(group);

  group.Add({.use = "list", .short_help = "List cron jobs"}, RunCronList);

  // The completion sources go by position, so the two free-text entries keep the service names on
  // the third argument.
  cli::Command& create = group.Add({.use = "create <name> <schedule> [service]",
                                    .short_help = "Create a cron job (service or agent target)",
                                    .args = cli::RangeArgs(2, 3),
                                    .arg_values = {FreeText(), FreeText(), ServiceNames()}},
                                   RunCronCreate);
  create.String("path", 0, "/", "Request path (service target)");
  create.String("method", 0, "GET", "HTTP method (service target)")
      .CompleteWith(OneOf({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}));
  create.String("body", 0, "", "Request body (service target)");
  // The default stays empty rather than "service" so that RunCronCreate can tell an omitted type
  // from a chosen one and infer it.
  create.String("type", 0, "", "Target type: service or agent (default: service)")
      .CompleteWith(OneOf({"service", "agent"}));
  create.String("agent", 0, "", "Agent name (agent target)").CompleteWith(AgentNames());
  create.String("task", 0, "", "Task prompt for the agent (agent target)");
  create.String("branch", 0, "main", "Git branch for agent run (agent target)");

  group.Add({.use = "get <job_id>",
             .short_help = "Get cron job details",
             .args = cli::ExactArgs(1),
             .arg_values = {CronJobIds()}},
            RunCronGet);

  cli::Command& update = group.Add({.use = "update <job_id>",
                                    .short_help = "Update a cron job",
                                    .args = cli::ExactArgs(1),
                                    .arg_values = {CronJobIds()}},
                                   RunCronUpdate);
  update.String("name", 0, "", "Job name");
  update.String("schedule", 0, "", "Cron expression");
  update.String("service", 0, "", "Target service (service target)").CompleteWith(ServiceNames());
  // Empty here, unlike create's "/": a real default would pass set_if_not_empty and overwrite the
  // stored path on every update. The same holds for --method.
  update.String("path", 0, "", "Request path (service target)");
  update.String("method", 0, "", "HTTP method (service target)")
      .CompleteWith(OneOf({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}));
  update.String("body", 0, "", "Request body (service target)");
  update.String("agent", 0, "", "Target agent name (agent target)").CompleteWith(AgentNames());
  update.String("task", 0, "", "Agent task prompt (agent target)");
  // RunCronUpdate asks whether this flag was changed, not whether it is empty, so the empty
  // default is not sent by itself.
  update.String("branch", 0, "", "Agent git branch (agent target)");
  update.Bool("enable", 0, false, "Enable job");
  update.Bool("disable", 0, false, "Disable job");

  group.Add({.use = "delete <job_id>",
             .short_help = "Delete a cron job",
             .args = cli::ExactArgs(1),
             .arg_values = {CronJobIds()}},
            RunCronDelete);
  group.Add({.use = "trigger <job_id>",
             .short_help = "Manually trigger a cron job",
             .args = cli::ExactArgs(1),
             .arg_values = {CronJobIds()}},
            RunCronTrigger);
  group.Add({.use = "runs <job_id>",
             .short_help = "View run history",
             .args = cli::ExactArgs(1),
             .arg_values = {CronJobIds()}},
            RunCronRuns);

  // The first example needs no --type because its third argument, api, already selects a service;
  // the second passes both --agent and --task, which an agent target requires.
  group.SetManSections([] {
    return GroupManSections(
        {{"Call a service's /cleanup every night at 03:00:",
          "zori cron create nightly \"0 3 * * *\" api --path /cleanup --method POST"},
         {"Give an agent a task every Monday:",
          "zori cron create weekly @weekly --type agent --agent reviewer --task \"Summarise the "
          "week\""},
         {"Run a job now and see its history:", "zori cron trigger JOB_ID"},
         {"", "zori cron runs JOB_ID"}});
  });
}

}  // namespace zori::commands
