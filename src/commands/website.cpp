/*
 * Builds the `website` command group, where each handler makes one call below the project's
 * websites path. Where only the body matters the handlers use Call or CallAndPrint; delete goes
 * through client::Request because it has to look at the status code. RegisterWebsite declares the
 * argument counts that the handlers depend on when they index args.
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

std::string WebsitesPath(const std::string& project) {
  return "/projects/" + project + "/websites";
}

// The tail lets one helper serve actions on a website as well: project "p1", name "blog" and tail
// "/edit-link" give "/projects/p1/websites/blog/edit-link". Left out, it yields the website's own
// path.
std::string WebsitePath(const std::string& project, const std::string& name,
                        std::string_view tail = "") {
  return WebsitesPath(project) + "/" + name + std::string(tail);
}

void RunWebsiteList(cli::Command&, const cli::Args&) {
  std::string body = Call("GET", WebsitesPath(ProjectOrEmpty()));
  // A list that does not parse shows as "(no results)", like an empty one.
  output::PrintTable(output::ParseJSONArray(body),
                     {"name", "url", "status", "description", "created_at"});
}

// ExactArgs(2) in RegisterWebsite guarantees both values. Their order there, name and then
// description, is the order read here.
void RunWebsiteCreate(cli::Command&, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  Object body{{"name", Value(args[0])}, {"description", Value(args[1])}};
  CallAndPrint("POST", WebsitesPath(project), client::RequestBody::Json(Value(std::move(body))));
}

void RunWebsiteGet(cli::Command&, const cli::Args& args) {
  CallAndPrint("GET", WebsitePath(ProjectOrEmpty(), args[0]));
}

void RunWebsiteDelete(cli::Command&, const cli::Args& args) {
  auto response = OrDie(client::Request("DELETE", WebsitePath(ProjectOrEmpty(), args[0])));
  // 204 means No Content in HTTP, so there is no JSON to print and a line of text stands in for
  // it. Other statuses fall through to PrintJSON.
  if (response.status == 204) {
    Println("Website deleted");
    return;
  }
  PrintJSON(response);
}

// A POST rather than a GET, as the command asks the platform to generate a link.
void RunWebsiteEditLink(cli::Command&, const cli::Args& args) {
  std::string body = Call("POST", WebsitePath(ProjectOrEmpty(), args[0], "/edit-link"));
  // Whatever else the platform answers is shown whole rather than lost.
  Value answer = output::ParseJSONObject(body);
  // Only a string counts as the link. The raw body is kept beside the parsed answer so that it can
  // be printed unchanged when "url" is absent or, say, null.
  const Value& url = answer["url"];
  Println(url.is_string() ? url.as_string() : body);
}

}  // namespace

void RegisterWebsite(cli::Command& root) {
  cli::Command& group = root.Add({.use = "website", .short_help = "Dynamic website management"});
  addProjectFlag(group);

  group.Add({.use = "list", .short_help = "List websites"}, RunWebsiteList);
  // The description is one argument, so a text with spaces has to be quoted in the shell, as in
  // the man page example below.
  group.Add({.use = "create <name> <description>",
             .short_help = "Create a dynamic website",
             .args = cli::ExactArgs(2)},
            RunWebsiteCreate);
  group.Add({.use = "get <name>",
             .short_help = "Get website details",
             .args = cli::ExactArgs(1),
             .arg_values = {WebsiteNames()}},
            RunWebsiteGet);
  group.Add({.use = "delete <name>",
             .short_help = "Delete a website",
             .args = cli::ExactArgs(1),
             .arg_values = {WebsiteNames()}},
            RunWebsiteDelete);
  group.Add({.use = "edit-link <name>",
             .short_help = "Generate a shareable edit link",
             .args = cli::ExactArgs(1),
             .arg_values = {WebsiteNames()}},
            RunWebsiteEditLink);

  group.SetManSections([] {
    return GroupManSections({{"Describe a website and have it built:",
                              "zori website create blog \"A blog about sourdough baking\""},
                             {"", "zori website get blog"}});
  });
}

}  // namespace zori::commands
