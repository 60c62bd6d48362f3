#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterProfile(cli::Command& root) {
  cli::Command& group = root.Add({.use = "profile",
                                  .short_help = "Manage credential profiles"});
  (void)group;
}

}  // namespace zori::commands
