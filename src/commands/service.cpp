/*
 * Handlers for the service command group, which turn arguments and flags into calls under
 * /projects/<project>/services. The path helpers build the address, and AddEnv and AddAccess fill
 * the body parts that create, update and deploy share. Handlers that merely pass an answer on use
 * CallAndPrint; list, deployments, token and logs take the body from Call and format it
 * themselves. RegisterService declares the flags that the handlers read by name, so a flag renamed
 * in one place must be renamed in the other.
 */
#include <string>
#include <vector>

#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

std::string ServicesPath(const std::string& project) {
  return "/projects/" + project + "/services";
}

// The tail must start with its own slash: "p1", "api" and "/logs" give
// "/projects/p1/services/api/logs". Without a tail the path is the service itself, used by get,
// update and delete.
std::string ServicePath(const std::string& project, const std::string& name,
                        std::string_view tail = "") {
  return ServicesPath(project) + "/" + name + std::string(tail);
}

// A list answer that does not parse shows as "(no results)", like an empty one.
void PrintRows(const std::string& body, const std::vector<std::string>& columns) {
  output::PrintTable(output::ParseJSONArray(body), columns);
}

// The "env" key: present as soon as one --env was given, even when every
// value lacked its "=" and was skipped. Only the first "=" splits, so
// values may hold further ones; a later name replaces an earlier one.
void AddEnv(cli::Command& cmd, Object& body) {
  const std::vector<std::string>& values = cmd.GetStringArray("env");
  // Leaving the key out matters to deploy, which sends no body when nothing was set.
  if (values.empty()) return;
  Object env;
  for (const std::string& value : values) {
    size_t eq = value.find('=');
    if (eq == std::string::npos) continue;
    // "A=1=2" stores "1=2" under "A", and "A=" stores an empty string.
    env[value.substr(0, eq)] = Value(value.substr(eq + 1));
  }
  // Since the key is set even for an empty object, a deploy whose only flag is "--env FOO" sends a
  // JSON body with an empty "env".
  body["env"] = Value(std::move(env));
}

// The flag is called access but the key is access_mode. The text is sent as typed, without a
// comparison against the three modes named in the help.
void AddAccess(cli::Command& cmd, Object& body) {
  if (const std::string& access = cmd.GetString("access"); !access.empty()) {
    body["access_mode"] = Value(access);
  }
}

void RunServiceList(cli::Command&, const cli::Args&) {
  std::string project = RequireProject();
  // These are the field names of the answer's objects, so they must match its keys and not the
  // flag names: access_mode, not access.
  PrintRows(Call("GET", ServicesPath(project)),
            {"name", "image", "port", "access_mode", "daemon", "status", "url"});
}

// ExactArgs(2) in RegisterService makes both arguments present. The two "no-" flags are inverted
// on their way into the body: with neither given, daemon and deploy are both sent as true, and
// --no-deploy turns the second into false.
void RunServiceCreate(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  // --image is accepted for old scripts only: the positional image wins.
  Object body{{"name", Value(args[0])},
              {"image", Value(args[1])},
              {"daemon", Value(!cmd.GetBool("no-daemon"))},
              {"deploy", Value(!cmd.GetBool("no-deploy"))}};
  AddEnv(cmd, body);
  // An explicit --port 0 is sent: the user asked for it.
  if (cmd.Changed("port")) body["port"] = Value(cmd.GetInt("port"));
  AddAccess(cmd, body);
  CallAndPrint("POST", ServicesPath(project), client::RequestBody::Json(Value(std::move(body))));
}

void RunServiceGet(cli::Command&, const cli::Args& args) {
  CallAndPrint("GET", ServicePath(ProjectOrEmpty(), args[0]));
}

// Sends only what the user set. An empty string marks image and access as not given, but port and
// daemon have defaults, 0 and true, that are also values one may ask for, so Changed decides for
// them. Without that test, an update of the image alone would also send port 0 and daemon true.
void RunServiceUpdate(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  Object body;
  if (const std::string& image = cmd.GetString("image"); !image.empty()) {
    body["image"] = Value(image);
  }
  AddEnv(cmd, body);
  if (cmd.Changed("port")) body["port"] = Value(cmd.GetInt("port"));
  AddAccess(cmd, body);
  if (cmd.Changed("daemon")) body["daemon"] = Value(cmd.GetBool("daemon"));
  // Even an empty update goes out: the platform decides what "{}" means.
  CallAndPrint("PUT", ServicePath(project, args[0]),
               client::RequestBody::Json(Value(std::move(body))));
}

void RunServiceDelete(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", ServicePath(ProjectOrEmpty(), args[0]));
}

// Takes fewer settings than update: port and daemon are neither declared for this command nor read
// here.
void RunServiceDeploy(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  Object body;
  if (const std::string& image = cmd.GetString("image"); !image.empty()) {
    body["image"] = Value(image);
  }
  AddEnv(cmd, body);
  AddAccess(cmd, body);
  // A plain redeploy carries no body at all, not "{}".
  client::RequestBody request_body;
  // The test has to come before the move, which gives the object's contents away.
  if (!body.empty()) request_body = client::RequestBody::Json(Value(std::move(body)));
  CallAndPrint("POST", ServicePath(project, args[0], "/deploy"), request_body);
}

// The lifetime goes into the query, not the body, which is why an empty body stands before it:
// --ttl 600 becomes ttl_seconds=600. With no flag, the declared default of 3600 is sent.
void RunServiceToken(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  // The platform enforces the maximum lifetime; the value goes out as typed.
  std::string body = Call("POST", ServicePath(project, args[0], "/access-token"), {},
                          {{"ttl_seconds", std::to_string(cmd.GetInt("ttl"))}});
  Value answer = output::ParseJSONObject(body);
  std::string token = answer.GetString("token");
  std::string url = answer.GetString("url");
  Print("Token:      " + token + "\n");
  Print("Expires at: " + answer.GetString("expires_at") + "\n");
  // The URL and header lines are ready to use against the service's address, so they are left out
  // when the answer has none. The token and its expiry are printed either way.
  if (!url.empty()) {
    Print("URL:        " + url + "?zori_token=" + token + "\n");
    Print("Header:     Authorization: Bearer " + token + "\n");
  }
}

void RunServiceLogs(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  // The tail is part of every request, with 100 as the default, whereas since is added only when
  // it is not empty.
  client::Query query{{"tail", std::to_string(cmd.GetInt("tail"))}};
  if (const std::string& since = cmd.GetString("since"); !since.empty()) query["since"] = since;
  std::string body = Call("GET", ServicePath(project, args[0], "/logs"), {}, query);
  Value answer = output::ParseJSONObject(body);
  const Value& lines = answer["lines"];
  // An answer without a "lines" array prints nothing.
  if (!lines.is_array()) return;
  for (const Value& entry : lines.as_array()) {
    // A bare string is taken as a line without a timestamp; anything else
    // that is not an object reads as an empty line rather than failing.
    std::string line = entry.is_string() ? entry.as_string() : entry.GetString("line");
    // Empty for a bare string, so "up" prints alone, while an object with timestamp "10:00" and
    // line "up" prints "10:00  up".
    std::string timestamp = entry.GetString("timestamp");
    if (!timestamp.empty()) {
      Print(timestamp + "  " + line + "\n");
    } else {
      Print(line + "\n");
    }
  }
}

// Shared by start, stop and restart, which differ only in the last path segment. The action needs
// its leading slash because ServicePath appends it unchanged.
void RunServiceAction(const cli::Args& args, std::string_view action) {
  CallAndPrint("POST", ServicePath(ProjectOrEmpty(), args[0], action));
}

// These wrappers exist because a registered handler receives just the command and its arguments,
// which leaves no parameter for the action.
void RunServiceStart(cli::Command&, const cli::Args& args) { RunServiceAction(args, "/start"); }
void RunServiceStop(cli::Command&, const cli::Args& args) { RunServiceAction(args, "/stop"); }
void RunServiceRestart(cli::Command&, const cli::Args& args) { RunServiceAction(args, "/restart"); }

// Uses PrintRows like list does, so an answer that does not parse shows as "(no results)" here
// too.
void RunServiceDeployments(cli::Command&, const cli::Args& args) {
  std::string body = Call("GET", ServicePath(ProjectOrEmpty(), args[0], "/deployments"));
  PrintRows(body, {"id", "image", "daemon", "status", "started_at", "finished_at"});
}

// One text for create, update and deploy, so that their help stays the same.
constexpr const char* kAccessHelp = "External access: public, private, or internal";

}  // namespace

// Commands that act on an existing service offer ServiceNames() as values for their argument. The
// create command does not, as its name is a new one.
void RegisterService(cli::Command& root) {
  cli::Command& group = root.Add({.use = "service", .short_help = "Container services"});
  addProjectFlag(group);

  group.Add({.use = "list", .short_help = "List services"}, RunServiceList);

  cli::Command& create = group.Add({.use = "create <name> <image>",
                                    .short_help = "Create & deploy a service",
                                    .args = cli::ExactArgs(2)},
                                   RunServiceCreate);
  create.String("image", 0, "", "Override image (unused, positional)");
  create.StringArray("env", 'e', "ENV=VALUE (repeatable)");
  // The default of 0 is not sent by itself, because the handler looks at Changed first.
  create.Int("port", 'p', 0, "Container port");
  create.String("access", 0, "", kAccessHelp)
      .CompleteWith(OneOf({"public", "private", "internal"}));
  // Phrased as a negative so that the plain default of false means a daemon service; the handler
  // inverts it.
  create.Bool("no-daemon", 0, false, "Non-daemon service");
  create.Bool("no-deploy", 0, false, "Skip initial deploy");

  group.Add({.use = "get <name>",
             .short_help = "Service details",
             .args = cli::ExactArgs(1),
             .arg_values = {ServiceNames()}},
            RunServiceGet);

  cli::Command& update = group.Add({.use = "update <name>",
                                    .short_help = "Update service config",
                                    .args = cli::ExactArgs(1),
                                    .arg_values = {ServiceNames()}},
                                   RunServiceUpdate);
  update.String("image", 0, "", "Container image");
  update.StringArray("env", 'e', "ENV=VALUE (repeatable)");
  update.Int("port", 'p', 0, "Container port");
  update.String("access", 0, "", kAccessHelp)
      .CompleteWith(OneOf({"public", "private", "internal"}));
  // The default of true does not reach the platform on its own: RunServiceUpdate sends daemon only
  // when the flag was given.
  update.Bool("daemon", 0, true, "Daemon mode");

  group.Add({.use = "delete <name>",
             .short_help = "Delete a service",
             .args = cli::ExactArgs(1),
             .arg_values = {ServiceNames()}},
            RunServiceDelete);

  cli::Command& deploy = group.Add({.use = "deploy <name>",
                                    .short_help = "Deploy/redeploy",
                                    .args = cli::ExactArgs(1),
                                    .arg_values = {ServiceNames()}},
                                   RunServiceDeploy);
  deploy.String("image", 0, "", "Override image");
  deploy.StringArray("env", 'e', "ENV=VALUE (repeatable)");
  deploy.String("access", 0, "", kAccessHelp)
      .CompleteWith(OneOf({"public", "private", "internal"}));

  cli::Command& token = group.Add({.use = "token <name>",
                                   .short_help = "Issue a one-hour JWT for a private service",
                                   .args = cli::ExactArgs(1),
                                   .arg_values = {ServiceNames()}},
                                  RunServiceToken);
  token.Int("ttl", 0, 3600, "Token lifetime in seconds, max 3600");

  cli::Command& logs = group.Add({.use = "logs <name>",
                                  .short_help = "Service logs",
                                  .args = cli::ExactArgs(1),
                                  .arg_values = {ServiceNames()}},
                                 RunServiceLogs);
  logs.Int("tail", 'n', 100, "Number of lines");
  logs.String("since", 0, "", "Since timestamp");

  group.Add({.use = "start <name>",
             .short_help = "Start service",
             .args = cli::ExactArgs(1),
             .arg_values = {ServiceNames()}},
            RunServiceStart);
  group.Add({.use = "stop <name>",
             .short_help = "Stop service",
             .args = cli::ExactArgs(1),
             .arg_values = {ServiceNames()}},
            RunServiceStop);
  group.Add({.use = "restart <name>",
             .short_help = "Restart service",
             .args = cli::ExactArgs(1),
             .arg_values = {ServiceNames()}},
            RunServiceRestart);
  group.Add({.use = "deployments <name>",
             .short_help = "Deployment history",
             .args = cli::ExactArgs(1),
             .arg_values = {ServiceNames()}},
            RunServiceDeployments);

  // The examples use flags declared above, such as -p, -e, -n and --ttl, and must be changed along
  // with them. The ten minutes in the last one are the 600 seconds passed to --ttl.
  group.SetManSections([] {
    return GroupManSections(
        {{"Run an image as a public service on port 8080:",
          "zori service create api nginx:1.27 -p 8080 --access public -e MODE=production"},
         {"Follow what it did:", "zori service logs api -n 50"},
         {"A token for a private service, valid ten minutes:",
          "zori service token api --ttl 600"}});
  });
}

}  // namespace zori::commands
