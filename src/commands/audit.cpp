#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterAudit(cli::Command& root) {
  cli::Command& group = root.Add({.use = "audit",
                                  .short_help = "Audit log management"});
  addProjectFlag(group);
}

}  // namespace zori::commands
