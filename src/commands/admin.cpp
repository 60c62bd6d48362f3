#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterAdmin(cli::Command& root) {
  cli::Command& group = root.Add({.use = "admin",
                                  .short_help = "Platform admin"});
  (void)group;
}

}  // namespace zori::commands
