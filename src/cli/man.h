#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace zori::cli {

struct ManPage {
  std::string file_name;  // "zori.1", "zori-kv.1"
  std::string roff;
};

// Section-1 pages generated from the tree, so they say what --help says:
// one for the root, listing the top-level commands, then one per visible
// top-level command with every visible command below it (usage line, help
// text, flags with their defaults). Hidden commands stay out. Each page
// ends with the man sections its command declares.
std::vector<ManPage> ManPages(Command& root, const std::string& version);

// Text as roff reads it literally: backslashes, dashes, quotes and a
// leading dot escaped, non-ASCII characters as \[uXXXX].
std::string RoffEscape(std::string_view text);

}  // namespace zori::cli
