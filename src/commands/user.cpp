#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterUser(cli::Command& root) {
  cli::Command& group = root.Add({.use = "user",
                                  .short_help = "User profile"});
  (void)group;
}

}  // namespace zori::commands
