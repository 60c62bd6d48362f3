#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterProject(cli::Command& root) {
  cli::Command& group = root.Add({.use = "project",
                                  .short_help = "Project management"});
  (void)group;
}

}  // namespace zori::commands
