#pragma once

#include <map>
#include <string>
#include <vector>

#include "cli/man.h"

namespace zori::commands {

// What the man pages say beyond the command tree, written by hand: on
// zori(1) examples, exit status, environment and files; on each group's
// page, by the group's name, examples of it and the exit status.
std::vector<cli::ManSection> RootManSections();
std::map<std::string, std::vector<cli::ManSection>> GroupManSections();

}  // namespace zori::commands
