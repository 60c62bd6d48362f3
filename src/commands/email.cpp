#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterEmail(cli::Command& root) {
  cli::Command& group = root.Add({.use = "email",
                                  .short_help = "Email accounts & messaging"});
  (void)group;
}

}  // namespace zori::commands
