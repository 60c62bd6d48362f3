/*
 * Implements "audit list", which shows a project's audit log as a table. The handler turns the
 * flags into query parameters, sends one request and prints the returned entries; all filtering
 * and limiting is left to the platform.
 */
#include <string>
#include <utility>

#include "commands/common.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Value;

void RunAuditList(cli::Command& cmd, const cli::Args&) {
  // No project is not our error to report: the platform answers the
  // request with the empty segment.
  std::string project = ProjectOrEmpty();
  // limit always goes out, even 0 or negative; the platform decides.
  client::Query query{{"limit", std::to_string(cmd.GetInt("limit"))}};
  // Pairs each flag with its query parameter; only resource-type is spelled differently, with an
  // underscore. Empty filters are left out, so they do not narrow the result.
  for (auto [flag, param] :
       {std::pair{"search", "search"}, std::pair{"operation", "operation"},
        std::pair{"actor", "actor"}, std::pair{"resource-type", "resource_type"}}) {
    if (const std::string& value = cmd.GetString(flag); !value.empty()) query[param] = value;
  }
  auto response = OrDie(client::Request("GET", "/projects/" + project + "/audit", {}, query));
  std::string body = OrDie(client::CheckResponse(response));

  const Value answer = output::ParseJSONObject(body);
  const Value& entries = answer["entries"];
  // A missing list, or something that is no list, is shown the same way as an empty one.
  if (!entries.is_array() || entries.as_array().empty()) {
    Println("(no audit logs)");
    return;
  }
  output::Array rows;
  for (const Value& entry : entries.as_array()) {
    // Only objects have the named columns, so anything else is skipped.
    if (entry.is_object()) rows.push_back(entry);
  }
  output::PrintTable(rows, {"created_at", "actor_name", "operation", "resource", "detail"});
}

}  // namespace

void RegisterAudit(cli::Command& root) {
  cli::Command& group = root.Add({.use = "audit", .short_help = "Audit log management"});
  addProjectFlag(group);

  cli::Command& list = group.Add(
      {.use = "list", .short_help = "List audit log entries", .args = cli::NoArgs()}, RunAuditList);
  list.String("search", 's', "", "Fuzzy search across all fields");
  list.String("operation", 0, "", "Filter by operation (e.g. create_service)");
  list.String("actor", 0, "", "Filter by actor username");
  list.String("resource-type", 0, "", "Filter by resource type (e.g. service, domain)");
  // Without -n the request still carries limit=50, so the number shown does not depend on a
  // default of the platform.
  list.Int("limit", 'n', 50, "Number of entries to show");

  group.SetManSections([] {
    return GroupManSections(
        {{"The last 20 changes made by alice:", "zori audit list --actor alice -n 20"},
         {"Everything that touched services:", "zori audit list --resource-type service"}});
  });
}

}  // namespace zori::commands
