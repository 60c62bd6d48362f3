#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterAgent(cli::Command& root) {
  cli::Command& group = root.Add({.use = "agent",
                                  .short_help = "AI coding agent management"});
  addProjectFlag(group);
}

}  // namespace zori::commands
