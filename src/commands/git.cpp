#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterGit(cli::Command& root) {
  cli::Command& group = root.Add({.use = "git",
                                  .short_help = "Git SSH access for project repositories"});
  (void)group;
}

}  // namespace zori::commands
