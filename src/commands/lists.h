#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "output/json.h"

// Comma-separated lists: the skills an agent is given, the addresses a
// mail went to.
namespace zori::commands {

// Comma-separated names: each piece trimmed of Unicode white space, empty
// pieces dropped, order, duplicates and inner blanks kept.
std::vector<std::string> splitSkills(std::string_view text);

// Elements in their text rendering, joined by ", ".
std::string joinStrings(const output::Array& values);

}  // namespace zori::commands
