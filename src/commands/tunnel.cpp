#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterTunnel(cli::Command& root) {
  cli::Command& group = root.Add({.use = "tunnel",
                                  .short_help = "Tunnel management"});
  addProjectFlag(group);
}

}  // namespace zori::commands
