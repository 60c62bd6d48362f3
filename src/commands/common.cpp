#include "commands/common.h"

#include <unistd.h>

#include "client/credentials.h"

namespace zori::commands {

std::string projectFlag;

void addProjectFlag(cli::Command& cmd) {
  cmd.PersistentString("project", 0, "", "Project ID (default: active project)", &projectFlag);
}

void PrintJSON(client::Response& response) {
  auto body = response.ReadAll();
  if (!body) Die("Error reading response: " + body.error().message);
  output::PrintJSONBody(response.status, *body);
}

std::string RequireProject() { return OrDie(client::ResolveProject(projectFlag)); }

std::string ProjectOrEmpty() {
  auto project = client::ResolveProject(projectFlag);
  return project ? *project : std::string();
}

void Note(std::string_view text) {
  FlushOut();
  Err(text);
}

}  // namespace zori::commands
