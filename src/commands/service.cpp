#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterService(cli::Command& root) {
  cli::Command& group = root.Add({.use = "service",
                                  .short_help = "Container services"});
  addProjectFlag(group);
}

}  // namespace zori::commands
