#pragma once

#include <memory>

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

// Sets the completer that reads the values flags and arguments declare,
// and the examples of the built-in completion command's man page.
void RegisterCompletions(cli::Command& root);

// The whole command tree, ready to execute.
std::unique_ptr<cli::Command> BuildRoot();

}  // namespace zori::commands
