#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/man.h"

namespace zori::commands {

// What zori(1) says beyond the command tree: examples, exit status,
// environment and files.
std::vector<cli::ManSection> RootManSections();

// Examples for a man page, each a sentence and the command line it
// describes; a line without a sentence joins the example above it.
using ManExamples = std::vector<std::pair<std::string, std::string>>;

// The sections closing a group's man page: its examples, the exit status
// every page shares, then `more` (what only this group reads, such as its
// environment).
std::vector<cli::ManSection> GroupManSections(ManExamples examples,
                                              std::vector<cli::ManSection> more = {});

}  // namespace zori::commands
