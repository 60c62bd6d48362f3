/*
 * Shared plumbing for the command groups: requests go through client::Request, and a failure in
 * one ends the process through Die or OrDie, so callers handle only success. The project helpers
 * read projectFlag, which the parsed --project flag fills, so they belong in handlers, not in
 * registration code.
 */
#include "commands/common.h"

#include <unistd.h>

#include "client/credentials.h"
#include "commands/complete.h"

namespace zori::commands {

std::string projectFlag;

void addProjectFlag(cli::Command& cmd) {
  cmd.PersistentString("project", 0, "", "Project ID (default: active project)", &projectFlag)
      .CompleteWith(ProjectIds());
}

void PrintJSON(client::Response& response) {
  auto body = response.ReadAll();
  if (!body) Die("Error reading response: " + body.error().message);
  output::PrintJSONBody(response.status, *body);
}

std::string Call(std::string_view method, const std::string& path, const client::RequestBody& body,
                 const client::Query& query) {
  auto response = OrDie(client::Request(method, path, body, query));
  return OrDie(client::CheckResponse(response));
}

void CallAndPrint(std::string_view method, const std::string& path,
                  const client::RequestBody& body) {
  auto response = OrDie(client::Request(method, path, body));
  PrintJSON(response);
}

client::RequestBody JsonBody(output::Object body) {
  return client::RequestBody::Json(output::Value(std::move(body)));
}

std::string RequireProject() { return OrDie(client::ResolveProject(projectFlag)); }

std::string ProjectOrEmpty() {
  auto project = client::ResolveProject(projectFlag);
  return project ? *project : std::string();
}

void Note(std::string_view text) {
  // Standard output is buffered, so it goes out first; otherwise text printed earlier could appear
  // after the note.
  FlushOut();
  Err(text);
}

}  // namespace zori::commands
