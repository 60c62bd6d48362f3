#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterAuth(cli::Command& root) {
  cli::Command& group = root.Add({.use = "auth",
                                  .short_help = "Authentication & identity"});
  (void)group;
}

}  // namespace zori::commands
