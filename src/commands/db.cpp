#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterDb(cli::Command& root) {
  cli::Command& group = root.Add({.use = "db",
                                  .short_help = "Project database"});
  addProjectFlag(group);
}

}  // namespace zori::commands
