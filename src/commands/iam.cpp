#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterIam(cli::Command& root) {
  cli::Command& group = root.Add({.use = "iam",
                                  .short_help = "Identity & Access Management"});
  (void)group;
}

}  // namespace zori::commands
