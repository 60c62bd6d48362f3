#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterRegistry(cli::Command& root) {
  cli::Command& group = root.Add({.use = "registry",
                                  .short_help = "Container image registry"});
  addProjectFlag(group);
}

}  // namespace zori::commands
