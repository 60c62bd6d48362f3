#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterWebsite(cli::Command& root) {
  cli::Command& group = root.Add({.use = "website",
                                  .short_help = "Dynamic website management"});
  addProjectFlag(group);
}

}  // namespace zori::commands
