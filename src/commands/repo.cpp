#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterRepo(cli::Command& root) {
  cli::Command& group = root.Add({.use = "repo",
                                  .short_help = "Repository management (deprecated: use 'file' commands)",
                                  .hidden = true});
  addProjectFlag(group);
}

}  // namespace zori::commands
