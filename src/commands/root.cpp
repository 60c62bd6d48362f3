/*
 * Assembles the whole command tree: BuildRoot creates the root, runs a table of registration steps
 * over it, then adds the built-in commands and completions. RegisterRoot is itself one of those
 * steps and sets up what belongs to the root command.
 */
#include "client/credentials.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterRoot(cli::Command& root) {
  root.PersistentString("profile", 0, "",
                        "Credential profile name (default: from .qorvprofile or 'default')",
                        &client::ProfileFlag)
      .CompleteWith(ProfileNames());
  // The lambda puts off building the sections until they are asked for.
  root.SetManSections([] { return RootManSections(); });
}

std::unique_ptr<cli::Command> BuildRoot() {
  auto root = std::make_unique<cli::Command>(
      cli::CommandInfo{.use = "zori", .short_help = ZORI_PUBLIC_HOST " platform CLI"});
  // Registration does nothing but declare: no file is read and no crypto
  // or TLS state is set up until a handler needs it.
  using Step = void (*)(cli::Command&);
  // A command group becomes part of the tree only through its entry here.
  static constexpr Step kSteps[] = {
      RegisterAdmin,  RegisterAgent,    RegisterAudit,   RegisterAuth,    RegisterCron,
      RegisterDb,     RegisterDomain,   RegisterEmail,   RegisterFile,    RegisterGit,
      RegisterHealth, RegisterIam,      RegisterKv,      RegisterProfile, RegisterProject,
      RegisterQueue,  RegisterRegistry, RegisterRepo,    RegisterRoot,    RegisterService,
      RegisterTunnel, RegisterUser,     RegisterWebsite,
  };
  for (Step step : kSteps) step(*root);
  cli::AddBuiltinCommands(*root);
  // Runs last, when the root already holds the groups and the built-in commands.
  RegisterCompletions(*root);
  return root;
}

}  // namespace zori::commands
