#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterDomain(cli::Command& root) {
  cli::Command& group = root.Add({.use = "domain",
                                  .short_help = "Domain management"});
  addProjectFlag(group);
}

}  // namespace zori::commands
