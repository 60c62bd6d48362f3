#include "commands/common.h"
#include "commands/register.h"

namespace zori::commands {

void RegisterFile(cli::Command& root) {
  cli::Command& group = root.Add({.use = "file",
                                  .short_help = "File management"});
  addProjectFlag(group);
}

}  // namespace zori::commands
