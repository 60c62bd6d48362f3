/*
 * Offers the commands that list, create, change, verify and delete a project's domain mappings
 * through the platform's HTTP API. RegisterDomain builds the command group and ties each
 * subcommand to a handler. A handler takes the project from ProjectOrEmpty, builds a path under
 * that project's domains, fills a JSON body from the flags where one is needed, and sends a single
 * request. Listing parses the answer and draws a table itself, while the other handlers leave
 * sending and printing to CallAndPrint.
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

std::string DomainsPath(const std::string& project) { return "/projects/" + project + "/domains"; }

// The tail is appended as it stands, so it has to bring its own slash: project p, id 7 and
// "/verify" give /projects/p/domains/7/verify.
std::string DomainPath(const std::string& project, const std::string& id,
                       std::string_view tail = "") {
  return DomainsPath(project) + "/" + id + std::string(tail);
}

// Leaves the key out altogether when the value is empty, so a flag that was not given does not
// reach the platform as an empty string. For the same reason it cannot be used to clear a field.
void SetIfNotEmpty(Object& body, const std::string& key, const std::string& value) {
  if (!value.empty()) body[key] = Value(value);
}

void RunDomainList(cli::Command&, const cli::Args&) {
  auto response = OrDie(client::Request("GET", DomainsPath(ProjectOrEmpty())));
  std::string body = OrDie(client::CheckResponse(response));
  // A list that does not parse shows as "(no results)", like an empty one.
  output::PrintTable(output::ParseJSONArray(body),
                     {"subdomain", "url", "custom_domain", "custom_domain_verified", "target_type",
                      "target_service", "target_path", "created_at"});
}

// target_type goes out whatever its value, but of the target flags only the matching one does:
// --type file --path a.html --service api sends target_type and target_path and drops the service.
// A matching flag left empty is dropped too.
void RunDomainCreate(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  const std::string& type = cmd.GetString("type");
  Object body{{"subdomain", Value(args[0])}, {"target_type", Value(type)}};
  // Only the target of the chosen kind goes out; an unknown kind sends no
  // target and the platform explains what it accepts.
  if (type == "service") SetIfNotEmpty(body, "target_service", cmd.GetString("service"));
  if (type == "file") SetIfNotEmpty(body, "target_path", cmd.GetString("path"));
  if (type == "tunnel") SetIfNotEmpty(body, "target_tunnel", cmd.GetString("tunnel"));
  CallAndPrint("POST", DomainsPath(project), client::RequestBody::Json(Value(std::move(body))));
}

// Unlike create, this sends each target flag that has a value without looking at --type, so a
// target can be changed without repeating its kind.
void RunDomainUpdate(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  Object body;
  SetIfNotEmpty(body, "target_type", cmd.GetString("type"));
  SetIfNotEmpty(body, "target_service", cmd.GetString("service"));
  SetIfNotEmpty(body, "target_path", cmd.GetString("path"));
  SetIfNotEmpty(body, "target_tunnel", cmd.GetString("tunnel"));
  // An explicit empty --custom-domain is how a custom domain is removed.
  if (cmd.Changed("custom-domain")) body["custom_domain"] = Value(cmd.GetString("custom-domain"));
  // Without a non-empty flag or an explicit --custom-domain there is no field to change, so the
  // command ends here and sends no request.
  if (body.empty()) {
    Note("Nothing to update.\n");
    return;
  }
  CallAndPrint("PATCH", DomainPath(project, args[0]),
               client::RequestBody::Json(Value(std::move(body))));
}

void RunDomainVerify(cli::Command&, const cli::Args& args) {
  CallAndPrint("POST", DomainPath(ProjectOrEmpty(), args[0], "/verify"));
}

void RunDomainDelete(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", DomainPath(ProjectOrEmpty(), args[0]));
}

}  // namespace

void RegisterDomain(cli::Command& root) {
  cli::Command& group = root.Add({.use = "domain", .short_help = "Domain management"});
  addProjectFlag(group);

  group.Add({.use = "list", .short_help = "List domains"}, RunDomainList);

  cli::Command& create = group.Add({.use = "create <subdomain>",
                                    .short_help = "Create a subdomain mapping",
                                    .args = cli::ExactArgs(1)},
                                   RunDomainCreate);
  create.String("type", 0, "", "Target type: service, file, or tunnel")
      .CompleteWith(OneOf({"service", "file", "tunnel"}));
  create.String("service", 0, "", "Target service name").CompleteWith(ServiceNames());
  create.String("path", 0, "", "Target file path").CompleteWith(FilePaths());
  create.String("tunnel", 0, "", "Target tunnel name").CompleteWith(TunnelNames());
  create.MarkRequired("type");

  cli::Command& update = group.Add({.use = "update <domain_id>",
                                    .short_help = "Update a domain mapping",
                                    .args = cli::ExactArgs(1),
                                    .arg_values = {DomainIds()}},
                                   RunDomainUpdate);
  update.String("type", 0, "", "Target type").CompleteWith(OneOf({"service", "file", "tunnel"}));
  update.String("service", 0, "", "Target service").CompleteWith(ServiceNames());
  update.String("path", 0, "", "Target path").CompleteWith(FilePaths());
  update.String("tunnel", 0, "", "Target tunnel name").CompleteWith(TunnelNames());
  // The default is empty as well, so the value cannot tell a missing flag from an explicit empty
  // one; RunDomainUpdate therefore asks Changed about this flag.
  update.String("custom-domain", 0, "",
                "Custom domain (e.g. app.example.com). Pass empty string to remove.");

  group.Add({.use = "verify <domain_id>",
             .short_help = "Verify custom domain DNS",
             .args = cli::ExactArgs(1),
             .arg_values = {DomainIds()}},
            RunDomainVerify);
  group.Add({.use = "delete <domain_id>",
             .short_help = "Delete a domain mapping",
             .args = cli::ExactArgs(1),
             .arg_values = {DomainIds()}},
            RunDomainDelete);

  group.SetManSections([] {
    return GroupManSections(
        {{"Serve a service under a subdomain:",
          "zori domain create shop --type service --service api"},
         {"Point a subdomain at a tunnel instead:",
          "zori domain create dev --type tunnel --tunnel web"},
         {"Check a custom domain's DNS record:", "zori domain verify DOMAIN_ID"}});
  });
}

}  // namespace zori::commands
