#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterKv(cli::Command& root) {
  cli::Command& group = root.Add({.use = "kv",
                                  .short_help = "Project key-value store"});
  addProjectFlag(group);
}

}  // namespace zori::commands
