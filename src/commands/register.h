#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace zori::commands {

// One registration step per command group, run in this order at start-up.
void RegisterAdmin(cli::Command& root);
void RegisterAgent(cli::Command& root);
void RegisterAudit(cli::Command& root);
void RegisterAuth(cli::Command& root);
void RegisterCron(cli::Command& root);
void RegisterDb(cli::Command& root);
void RegisterDomain(cli::Command& root);
void RegisterEmail(cli::Command& root);
void RegisterFile(cli::Command& root);
void RegisterGit(cli::Command& root);
void RegisterHealth(cli::Command& root);
void RegisterIam(cli::Command& root);
void RegisterKv(cli::Command& root);
void RegisterProfile(cli::Command& root);
void RegisterProject(cli::Command& root);
void RegisterQueue(cli::Command& root);
void RegisterRegistry(cli::Command& root);
void RegisterRepo(cli::Command& root);
void RegisterRoot(cli::Command& root);
void RegisterService(cli::Command& root);
void RegisterTunnel(cli::Command& root);
void RegisterUser(cli::Command& root);
void RegisterWebsite(cli::Command& root);

// Values the shell completes for flags and arguments.
void RegisterCompletions(cli::Command& root);

// What the completion tables name, so that a test can hold them to the
// command tree: commands by their path below the root with the number of
// arguments given a source ("kv get", 1), flags of one command ("kv list",
// "prefix"), and flags completed wherever they appear ("project").
struct CompletionTableNames {
  std::vector<std::pair<std::string, size_t>> arguments;
  std::vector<std::pair<std::string, std::string>> command_flags;
  std::vector<std::string> flags;
};
CompletionTableNames NamedInCompletionTables();

// The whole command tree, ready to execute.
std::unique_ptr<cli::Command> BuildRoot();

}  // namespace zori::commands
