/*
 * Manages projects and their members through the server's /projects endpoints, and keeps the id of
 * the active project in the local credentials. Handlers that act on a current project get its id
 * from RequireProject and build the request path from it; use and delete take the id as an
 * argument instead. Most handlers send one request and print the answer. Creating with --use and
 * the use command also rewrite the credentials through SwitchActiveProject, which later commands
 * depend on for their default project.
 */
#include <string>

#include "client/credentials.h"
#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

// Loads the active credentials, points them at `project_id` and writes the
// record back whole.
Expected<void> SwitchActiveProject(const std::string& project_id) {
  // A failed load returns its error here, before anything is saved. Errors go back to the caller
  // rather than ending the command, because RunProjectCreate has to report the new project first.
  ZORI_TRY_ASSIGN(auto creds, client::LoadCredentials());
  // The record was loaded whole, so changing this one field keeps the server, the username and the
  // rest as they were.
  creds.ActiveProjectID = project_id;
  return client::SaveCredentials(creds);
}

void RunProjectList(cli::Command&, const cli::Args&) {
  // The server's rows are changed in place before printing: each gains an "active" field that the
  // table shows as its first column.
  output::Array rows = output::ParseJSONArray(Call("GET", "/projects"));
  std::string active = client::ActiveProjectID();
  for (Value& row : rows) {
    // A row without a text id never matches, even when no project is active.
    const Value& id = row["id"];
    // Both sides must be real ids: is_string is tested before as_string, and the empty check keeps
    // a row with an empty id from being starred when no project is active.
    bool is_active = !active.empty() && id.is_string() && id.as_string() == active;
    row.as_object()["active"] = Value(is_active ? "*" : "");
  }
  output::PrintTable(rows, {"active", "id", "name", "slug", "is_default", "service_count"});
}

void RunProjectCreate(cli::Command& cmd, const cli::Args& args) {
  Object body{{"name", Value(args[0])}};
  // An empty description is the flag's default and means it was not given, so the field is left
  // out of the request rather than sent empty.
  if (const std::string& description = cmd.GetString("description"); !description.empty()) {
    body["description"] = Value(description);
  }
  std::string answer = Call("POST", "/projects", JsonBody(std::move(body)));
  Value created = output::ParseJSONObject(answer);
  // Formatted before the switch is tried, since both outcomes print it: ahead of the error when
  // the switch fails, after the "Switched" line when it works.
  std::string text = output::FormatJSON(answer).text + "\n";

  const Value& id = created["id"];
  // The id is taken from the server's answer, as the user typed only a name. It is read as text
  // only once it is known to be a string.
  if (cmd.GetBool("use") && id.is_string()) {
    if (auto switched = SwitchActiveProject(id.as_string()); !switched) {
      // The project exists now; say so, so that nobody creates it twice.
      Print(text);
      Die("created project " + id.as_string() + ", but could not make it the active project: " +
          switched.error().message + "; run: zori project use " + id.as_string());
    }
    Println("Switched active project to " + id.as_string());
  }
  Print(text);
}

void RunProjectGet(cli::Command&, const cli::Args&) {
  CallAndPrint("GET", "/projects/" + RequireProject());
}

// Changes only the local credentials and sends no request of its own, so the id is stored as
// typed.
void RunProjectUse(cli::Command&, const cli::Args& args) {
  OrDie(SwitchActiveProject(args[0]));
  Println("Active project: " + args[0]);
}

// Only fields with a non-empty value are sent: --name shop alone gives a body with just "name",
// and the description is not mentioned.
void RunProjectUpdate(cli::Command& cmd, const cli::Args&) {
  std::string project = RequireProject();
  Object body;
  if (const std::string& name = cmd.GetString("name"); !name.empty()) body["name"] = Value(name);
  if (const std::string& description = cmd.GetString("description"); !description.empty()) {
    body["description"] = Value(description);
  }
  CallAndPrint("PUT", "/projects/" + project, JsonBody(std::move(body)));
}

// The id comes from the argument and not from RequireProject, so the active project is never
// deleted merely because no id was typed.
void RunProjectDelete(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", "/projects/" + args[0]);
}

void RunProjectMembers(cli::Command&, const cli::Args&) {
  std::string project = RequireProject();
  output::Array rows = output::ParseJSONArray(Call("GET", "/projects/" + project + "/members"));
  output::PrintTable(rows, {"user_id", "username", "role", "added_at"});
}

// The role is sent every time, because its flag has a default: add-member bob sends username bob
// with role member. The project named in the path is the active one or the one given with
// --project.
void RunProjectAddMember(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  Object body{{"username", Value(args[0])}, {"role", Value(cmd.GetString("role"))}};
  CallAndPrint("POST", "/projects/" + project + "/members", JsonBody(std::move(body)));
}

// The user id goes into the path and the new role alone into the body. Both arguments are read
// unchecked, which ExactArgs(2) allows.
void RunProjectUpdateMember(cli::Command&, const cli::Args& args) {
  std::string project = RequireProject();
  CallAndPrint("PUT", "/projects/" + project + "/members/" + args[0],
               JsonBody(Object{{"role", Value(args[1])}}));
}

void RunProjectRemoveMember(cli::Command&, const cli::Args& args) {
  std::string project = RequireProject();
  CallAndPrint("DELETE", "/projects/" + project + "/members/" + args[0]);
}

}  // namespace

void RegisterProject(cli::Command& root) {
  // Only the subcommands that act on an existing project take --project;
  // list, create, use and delete do not.
  cli::Command& group = root.Add({.use = "project", .short_help = "Project management"});

  group.Add({.use = "list", .short_help = "List projects"}, RunProjectList);

  // Add returns the new command, kept here so that its own flags can be attached to it.
  cli::Command& create = group.Add(
      {.use = "create <name>", .short_help = "Create a project", .args = cli::ExactArgs(1)},
      RunProjectCreate);
  // The empty default is how the handler recognises a flag that was not given; another default
  // would be sent with each request.
  create.String("description", 'd', "", "Project description");
  create.Bool("use", 0, false, "Switch to this project after creation");

  addProjectFlag(group.Add({.use = "get", .short_help = "Get project details"}, RunProjectGet));

  group.Add({.use = "use <project_id>",
             .short_help = "Set active project",
             .args = cli::ExactArgs(1),
             .arg_values = {ProjectIds()}},
            RunProjectUse);

  cli::Command& update =
      group.Add({.use = "update", .short_help = "Update project"}, RunProjectUpdate);
  // RunProjectUpdate calls RequireProject, so it needs this flag; the same goes for get, members
  // and the three member commands.
  addProjectFlag(update);
  update.String("name", 0, "", "Project name");
  update.String("description", 'd', "", "Project description");

  group.Add({.use = "delete <project_id>",
             .short_help = "Delete a project",
             .args = cli::ExactArgs(1),
             .arg_values = {ProjectIds()}},
            RunProjectDelete);

  addProjectFlag(
      group.Add({.use = "members", .short_help = "List project members"}, RunProjectMembers));

  cli::Command& add_member = group.Add({.use = "add-member <username>",
                                        .short_help = "Add member to project",
                                        .args = cli::ExactArgs(1)},
                                       RunProjectAddMember);
  addProjectFlag(add_member);
  // The choices serve completion; the same three are spelled out in the help text here and in
  // update-member below, so a new role has to be added in each place.
  add_member.String("role", 0, "member", "Role: owner, admin, member")
      .CompleteWith(OneOf({"owner", "admin", "member"}));

  // The completers go by position: FreeText holds the place of the user id, so that the role
  // choices are offered for the second argument.
  addProjectFlag(group.Add({.use = "update-member <user_id> <role>",
                            .short_help = "Update member role",
                            .args = cli::ExactArgs(2),
                            .arg_values = {FreeText(), OneOf({"owner", "admin", "member"})}},
                           RunProjectUpdateMember));

  addProjectFlag(group.Add({.use = "remove-member <user_id>",
                            .short_help = "Remove member from project",
                            .args = cli::ExactArgs(1)},
                           RunProjectRemoveMember));

  group.SetManSections([] {
    return GroupManSections({{"Create a project and make it the active one:",
                              "zori project create shop -d \"The web shop\""},
                             {"", "zori project use PROJECT_ID"},
                             {"Add a member to another project:",
                              "zori project add-member bob --role admin --project PROJECT_ID"}});
  });
}

}  // namespace zori::commands
