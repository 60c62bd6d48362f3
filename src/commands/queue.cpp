#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterQueue(cli::Command& root) {
  cli::Command& group = root.Add({.use = "queue",
                                  .short_help = "Project message queues"});
  addProjectFlag(group);
}

}  // namespace zori::commands
