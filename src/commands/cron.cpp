#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterCron(cli::Command& root) {
  cli::Command& group = root.Add({.use = "cron",
                                  .short_help = "Cron job management"});
  addProjectFlag(group);
}

}  // namespace zori::commands
