/*
 * Turns role, group and policy commands into requests under /iam. Most handlers place their
 * arguments in a path or a JSON body and leave sending and printing to CallAndPrint. The policies
 * command without a name and whoami first ask /users/me who the caller is, because the policies
 * path needs a user name. RegisterIam ties the handlers to the command tree, and the argument
 * counts it declares are what make the handlers' args[0] and args[1] valid.
 */
#include <string>

#include "commands/common.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

// The body of a successful GET /users/me; any failure ends the command.
std::string FetchCurrentUser() {
  // Two checks in turn: the first ends the command when the request itself fails, the second when
  // the answer is not accepted.
  auto response = OrDie(client::Request("GET", "/users/me"));
  return OrDie(client::CheckResponse(response));
}

// The caller's user name as the platform knows it, or exit 1 with the
// given message when the answer names none.
std::string UsernameOf(const Value& user, std::string_view missing_message) {
  // An empty name must stop here: callers append the result to /iam/policies/, which would
  // otherwise name no user.
  std::string name = user.GetString("username");
  if (name.empty()) Die(missing_message);
  return name;
}

// Serves callers that need the name alone. RunWhoami repeats the two steps itself because it also
// prints the user object.
std::string resolveCurrentUsername() {
  Value user = output::ParseJSONObject(FetchCurrentUser());
  return UsernameOf(user, "Error: could not determine username from /users/me");
}

// Adds `key` to a body only when the flag holds something: an empty flag
// means "leave as is", not "set to empty".
void PutIfSet(Object& body, const char* key, const std::string& value) {
  if (!value.empty()) body[key] = Value(value);
}

// --- roles

void RunRoleList(cli::Command&, const cli::Args&) { CallAndPrint("GET", "/iam/roles"); }

// Takes a role in two spellings. The flags are read first, then a compact argument, if there is
// one, overwrites both ops and resource, so the check at the end covers either form.
void RunRoleCreate(cli::Command& cmd, const cli::Args& args) {
  std::string name = args[0];
  std::string ops = cmd.GetString("ops");
  std::string resource = cmd.GetString("resource");
  // name:ops:resource in one word; the resource keeps any further colons,
  // since patterns may hold them.
  if (args.size() == 1) {
    size_t first = name.find(':');
    // Without a first colon the search must be skipped: npos + 1 wraps to 0 and would start again
    // at the front.
    size_t second = first == std::string::npos ? first : name.find(':', first + 1);
    // A single colon is not the compact form: team:reader stays whole as the name, and the flags
    // must supply the rest.
    if (second != std::string::npos) {
      ops = name.substr(first + 1, second - first - 1);
      resource = name.substr(second + 1);
      // Cut last, because both substr calls above still read from name.
      name.resize(first);
    }
  }
  if (ops.empty() || resource.empty()) {
    Die("Error: --ops and --resource are required (or use compact name:ops:resource syntax)");
  }
  // Operations travel as one string, so read,write is sent with its comma and not as an array.
  Object body{{"name", Value(name)}, {"operations", Value(ops)}, {"resource", Value(resource)}};
  PutIfSet(body, "description", cmd.GetString("description"));
  CallAndPrint("POST", "/iam/roles", JsonBody(std::move(body)));
}

void RunRoleGet(cli::Command&, const cli::Args& args) {
  CallAndPrint("GET", "/iam/roles/" + args[0]);
}

void RunRoleUpdate(cli::Command& cmd, const cli::Args& args) {
  // Sent even when empty: the platform answers with the role as it stands.
  Object body;
  // Only the flags that hold text reach the body: --ops read alone sends {"operations": "read"}.
  // The flag is called ops but the field operations, here as in create.
  PutIfSet(body, "operations", cmd.GetString("ops"));
  PutIfSet(body, "resource", cmd.GetString("resource"));
  PutIfSet(body, "description", cmd.GetString("description"));
  CallAndPrint("PUT", "/iam/roles/" + args[0], JsonBody(std::move(body)));
}

void RunRoleDelete(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", "/iam/roles/" + args[0]);
}

// --- groups

void RunGroupList(cli::Command&, const cli::Args&) { CallAndPrint("GET", "/iam/groups"); }

// Without --description the body holds the name alone.
void RunGroupCreate(cli::Command& cmd, const cli::Args& args) {
  Object body{{"name", Value(args[0])}};
  PutIfSet(body, "description", cmd.GetString("description"));
  CallAndPrint("POST", "/iam/groups", JsonBody(std::move(body)));
}

void RunGroupGet(cli::Command&, const cli::Args& args) {
  CallAndPrint("GET", "/iam/groups/" + args[0]);
}

void RunGroupDelete(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", "/iam/groups/" + args[0]);
}

// The role goes in the body here but in the path for unbind: binding reader to readers posts
// {"role": "reader"} to /iam/groups/readers/roles.
void RunGroupBind(cli::Command&, const cli::Args& args) {
  CallAndPrint("POST", "/iam/groups/" + args[0] + "/roles",
               JsonBody(Object{{"role", Value(args[1])}}));
}

// Sends no body; the path names both sides, as in /iam/groups/readers/roles/reader.
void RunGroupUnbind(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", "/iam/groups/" + args[0] + "/roles/" + args[1]);
}

// Follows the same pattern as bind, with the user name in the body and the group in the path.
void RunGroupAddMember(cli::Command&, const cli::Args& args) {
  CallAndPrint("POST", "/iam/groups/" + args[0] + "/members",
               JsonBody(Object{{"username", Value(args[1])}}));
}

// The group comes first and the user second, the order in which RegisterIam spells the arguments.
void RunGroupRemoveMember(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", "/iam/groups/" + args[0] + "/members/" + args[1]);
}

// --- questions

void RunCheck(cli::Command&, const cli::Args& args) {
  // The arguments are positional: check read reports/q1.pdf sends read as the operation and
  // reports/q1.pdf as the resource.
  CallAndPrint("POST", "/iam/check",
               JsonBody(Object{{"operation", Value(args[0])}, {"resource", Value(args[1])}}));
}

void RunPolicies(cli::Command&, const cli::Args& args) {
  // A name on the command line saves the /users/me request; the lookup runs only when there is
  // none.
  std::string username = args.empty() ? resolveCurrentUsername() : args[0];
  CallAndPrint("GET", "/iam/policies/" + username);
}

// Makes two requests in a fixed order, since the second path needs the name from the first answer.
// Nothing is printed until both have succeeded, so a refused policies request ends the command
// without showing the user.
void RunWhoami(cli::Command&, const cli::Args&) {
  Value user = output::ParseJSONObject(FetchCurrentUser());
  std::string username = UsernameOf(user, "Error: could not determine username");
  auto response = OrDie(client::Request("GET", "/iam/policies/" + username));
  std::string body = OrDie(client::CheckResponse(response));
  // Policies that do not decode still leave the user worth showing.
  Value policies = output::ParseJSON(body).value_or(Value());
  // Moving user is fine at this point because username is a separate string and the request that
  // used it is done.
  Object both{{"policies", std::move(policies)}, {"user", std::move(user)}};
  Println(output::WriteIndented(Value(std::move(both))));
}

}  // namespace

// The handlers index args without checking, so loosening a count below calls for a check in the
// handler too.
void RegisterIam(cli::Command& root) {
  cli::Command& group = root.Add({.use = "iam", .short_help = "Identity & Access Management"});

  cli::Command& role = group.Add({.use = "role", .short_help = "Manage IAM roles"});
  role.Add({.use = "list", .short_help = "List all roles"}, RunRoleList);
  cli::Command& create = role.Add({.use = "create <name> [or name:ops:resource]",
                                   .short_help = "Create a role",
                                   .args = cli::MinimumNArgs(1)},
                                  RunRoleCreate);
  // RunRoleCreate looks these flags up by the same strings. The empty defaults are what lets it
  // tell a missing flag and what keeps an unused description out of the body.
  create.String("ops", 0, "", "Operations (e.g. read,write)");
  create.String("resource", 0, "", "Resource pattern");
  create.String("description", 0, "", "Role description");
  role.Add({.use = "get <name>", .short_help = "Get a role", .args = cli::ExactArgs(1)},
           RunRoleGet);
  cli::Command& update =
      role.Add({.use = "update <name>", .short_help = "Update a role", .args = cli::ExactArgs(1)},
               RunRoleUpdate);
  // Here an empty default means the field is left out of the update, and none of the three flags
  // is required.
  update.String("ops", 0, "", "Operations (e.g. read,write)");
  update.String("resource", 0, "", "Resource pattern");
  update.String("description", 0, "", "Role description");
  role.Add({.use = "delete <name>", .short_help = "Delete a role", .args = cli::ExactArgs(1)},
           RunRoleDelete);

  // Mind the names: groups is the "group" command, while group is the "iam" command that holds it.
  cli::Command& groups = group.Add({.use = "group", .short_help = "Manage IAM groups"});
  groups.Add({.use = "list", .short_help = "List all groups"}, RunGroupList);
  cli::Command& group_create = groups.Add(
      {.use = "create <name>", .short_help = "Create a group", .args = cli::ExactArgs(1)},
      RunGroupCreate);
  group_create.String("description", 0, "", "Group description");
  groups.Add({.use = "get <name>", .short_help = "Get a group", .args = cli::ExactArgs(1)},
             RunGroupGet);
  groups.Add({.use = "delete <name>", .short_help = "Delete a group", .args = cli::ExactArgs(1)},
             RunGroupDelete);
  groups.Add({.use = "bind <group> <role>",
              .short_help = "Bind a role to a group",
              .args = cli::ExactArgs(2)},
             RunGroupBind);
  groups.Add({.use = "unbind <group> <role>",
              .short_help = "Unbind a role from a group",
              .args = cli::ExactArgs(2)},
             RunGroupUnbind);
  groups.Add({.use = "add-member <group> <username>",
              .short_help = "Add a member to a group",
              .args = cli::ExactArgs(2)},
             RunGroupAddMember);
  groups.Add({.use = "remove-member <group> <username>",
              .short_help = "Remove a member from a group",
              .args = cli::ExactArgs(2)},
             RunGroupRemoveMember);

  group.Add({.use = "check <operation> <resource>",
             .short_help = "Check if an operation is allowed on a resource",
             .args = cli::ExactArgs(2)},
            RunCheck);
  // At most one argument, so RunPolicies has to cope with an empty list.
  group.Add({.use = "policies [username]",
             .short_help = "List effective policies for a user",
             .args = cli::MaximumNArgs(1)},
            RunPolicies);
  group.Add({.use = "whoami", .short_help = "Show current user and their effective policies"},
            RunWhoami);

  // The examples build on each other: the bind line needs the role and the group made by the lines
  // before it.
  group.SetManSections([] {
    return GroupManSections(
        {{"A role that may read everything under reports/:",
          "zori iam role create reader --ops read --resource \"reports/*\""},
         {"Grant it to a group and put bob in the group:", "zori iam group create readers"},
         {"", "zori iam group bind readers reader"},
         {"", "zori iam group add-member readers bob"},
         {"Ask whether the caller may do something:", "zori iam check read reports/q1.pdf"}});
  });
}

}  // namespace zori::commands
