/*
 * Handlers for the repo command group, which turn flags and arguments into requests under
 * /projects/<project>/repo. Each handler looks up the project, builds its path, query or JSON body
 * with the small helpers at the top, and makes one client::Request call. Handlers that show the
 * answer as it is give the response to PrintJSON, while tree, cat and log pass it through
 * CheckResponse and format the body themselves. RegisterRepo binds the handlers to a hidden group;
 * the flag names they read have to match the ones declared there.
 */
#include <cstdio>
#include <vector>

#include "base/os.h"
#include "commands/common.h"
#include "commands/complete.h"
#include "commands/register.h"
#include "commands/transfer.h"

namespace zori::commands {
namespace {

// The rest is appended as it stands, so it must bring its own leading slash: "p1" with "/tree"
// gives "/projects/p1/repo/tree". Without it the path names the repo itself, which init, info and
// delete tell apart by method alone.
std::string RepoPath(const std::string& project, std::string_view rest = "") {
  return "/projects/" + project + "/repo" + std::string(rest);
}

// An empty --ref counts as not given, and the key is then left out instead of being sent empty.
client::Query RefQuery(cli::Command& cmd) {
  client::Query query;
  if (const std::string& ref = cmd.GetString("ref"); !ref.empty()) query["ref"] = ref;
  return query;
}

// "message" and, when given, "branch": what both edit and rm commit with.
output::Object CommitBody(cli::Command& cmd) {
  output::Object body{{"message", cmd.GetString("message")}};
  if (const std::string& branch = cmd.GetString("branch"); !branch.empty()) body["branch"] = branch;
  return body;
}

// "  d         0  src": the kind, the size right-aligned in at least eight
// columns and never in exponent form, then the path as a value renders.
std::string TreeLine(const output::Value& entry) {
  // Whatever is not exactly the string "dir" is listed as "f", including a type that is not a
  // string.
  const output::Value& type = entry["type"];
  bool dir = type.is_string() && type.as_string() == "dir";
  const output::Value& size = entry["size"];
  // An entry without a numeric size shows 0, which keeps the path column in place.
  double bytes = size.is_number() ? size.as_number() : 0;
  // The first call only measures. Its result leaves out the terminating zero, hence the extra
  // byte: 1234 pads to 8 characters and needs 9 bytes, while a ten-digit size widens the column
  // instead of being cut.
  int needed = std::snprintf(nullptr, 0, "%8.0f", bytes);
  std::vector<char> digits(static_cast<size_t>(needed) + 1);
  std::snprintf(digits.data(), digits.size(), "%8.0f", bytes);
  return std::string("  ") + (dir ? "d" : "f") + "  " + digits.data() + "  " +
         output::Render(entry["path"]) + "\n";
}

void RunRepoInit(cli::Command& cmd, const cli::Args&) {
  std::string project = ProjectOrEmpty();
  // Stays default-constructed when there is no description, so no JSON object is built just to be
  // empty.
  client::RequestBody body;
  if (const std::string& description = cmd.GetString("description"); !description.empty()) {
    body = client::RequestBody::Json(output::Object{{"description", description}});
  }
  auto resp = OrDie(client::Request("POST", RepoPath(project), body));
  PrintJSON(resp);
}

void RunRepoInfo(cli::Command&, const cli::Args&) {
  std::string project = ProjectOrEmpty();
  auto resp = OrDie(client::Request("GET", RepoPath(project)));
  PrintJSON(resp);
}

void RunRepoTree(cli::Command& cmd, const cli::Args&) {
  std::string project = ProjectOrEmpty();
  client::Query query = RefQuery(cmd);
  if (const std::string& path = cmd.GetString("path"); !path.empty()) query["path"] = path;
  auto resp = OrDie(client::Request("GET", RepoPath(project, "/tree"), {}, query));
  std::string body = OrDie(client::CheckResponse(resp));
  // Lines keep the order of the answer, and an empty array prints nothing.
  for (const auto& entry : output::ParseJSONArray(body)) Print(TreeLine(entry));
}

// The file path joins the URL as typed: "src/a.c" ends in "/files/src/a.c". ExactArgs(1) in
// RegisterRepo is what makes args[0] present.
void RunRepoCat(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  auto resp =
      OrDie(client::Request("GET", RepoPath(project, "/files/" + args[0]), {}, RefQuery(cmd)));
  std::string body = OrDie(client::CheckResponse(resp));
  output::Value answer = output::ParseJSONObject(body);
  // Only string content is printed; for any other kind the handler returns without output.
  if (const output::Value& content = answer["content"]; content.is_string())
    PrintContent(content.as_string());
}

void RunRepoEdit(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  std::string content;
  if (const std::string& content_file = cmd.GetString("content-file"); !content_file.empty()) {
    content = OrDie(ReadFile(content_file));
  } else {
    // Tells a user at a terminal why the command waits: ReadStdin returns only at end of input or
    // on a read error.
    Note("Reading from stdin...\n");
    content = ReadStdin();
  }
  output::Object body = CommitBody(cmd);
  // Moved because file content can be large and is not needed here again.
  body["content"] = std::move(content);
  auto resp = OrDie(client::Request("PUT", RepoPath(project, "/files/" + args[0]),
                                    client::RequestBody::Json(std::move(body))));
  PrintJSON(resp);
}

void RunRepoRm(cli::Command& cmd, const cli::Args& args) {
  std::string project = ProjectOrEmpty();
  // The commit message and branch travel in a JSON body, even though the method is DELETE.
  auto resp = OrDie(client::Request("DELETE", RepoPath(project, "/files/" + args[0]),
                                    client::RequestBody::Json(CommitBody(cmd))));
  PrintJSON(resp);
}

void RunRepoLog(cli::Command& cmd, const cli::Args&) {
  std::string project = ProjectOrEmpty();
  auto resp = OrDie(client::Request("GET", RepoPath(project, "/commits"), {}, RefQuery(cmd)));
  // FormatCommits keeps the first ten characters of each date, so "2024-05-01T10:00:00Z" shows as
  // "2024-05-01".
  Print(FormatCommits(OrDie(client::CheckResponse(resp))));
}

void RunRepoDelete(cli::Command&, const cli::Args&) {
  std::string project = ProjectOrEmpty();
  auto resp = OrDie(client::Request("DELETE", RepoPath(project)));
  PrintJSON(resp);
}

}  // namespace

void RegisterRepo(cli::Command& root) {
  cli::Command& group =
      root.Add({.use = "repo",
                .short_help = "Repository management (deprecated: use 'file' commands)",
                .hidden = true});
  addProjectFlag(group);

  group.Add({.use = "init", .short_help = "Initialize project repo"}, RunRepoInit)
      .String("description", 0, "", "Repository description");
  group.Add({.use = "info", .short_help = "Repository details"}, RunRepoInfo);
  cli::Command& tree = group.Add({.use = "tree", .short_help = "List files in repo"}, RunRepoTree);
  tree.String("path", 0, "", "Subdirectory path");
  tree.String("ref", 0, "", "Branch or commit ref");
  group
      .Add({.use = "cat <path>", .short_help = "View file content", .args = cli::ExactArgs(1)},
           RunRepoCat)
      .String("ref", 0, "", "Branch or commit ref");
  cli::Command& edit = group.Add(
      {.use = "edit <path>", .short_help = "Create/update file in repo", .args = cli::ExactArgs(1)},
      RunRepoEdit);
  edit.String("message", 'm', "", "Commit message");
  edit.String("content-file", 0, "", "Read content from file").CompleteWith(LocalPath());
  edit.String("branch", 0, "", "Branch");
  // CommitBody adds the message without testing for an empty one, so requiring the flag is left to
  // this declaration, as it is for rm below.
  edit.MarkRequired("message");
  cli::Command& rm = group.Add(
      {.use = "rm <path>", .short_help = "Delete file from repo", .args = cli::ExactArgs(1)},
      RunRepoRm);
  rm.String("message", 'm', "", "Commit message");
  rm.String("branch", 0, "", "Branch");
  rm.MarkRequired("message");
  group.Add({.use = "log", .short_help = "Commit history"}, RunRepoLog)
      .String("ref", 0, "", "Branch or commit ref");
  group.Add({.use = "delete", .short_help = "Delete project repo"}, RunRepoDelete);
}

}  // namespace zori::commands
