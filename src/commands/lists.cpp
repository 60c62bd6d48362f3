/*
 * Splits comma-separated text into trimmed names and joins JSON values back into one line.
 */
#include "commands/lists.h"

#include "base/utf8.h"

namespace zori::commands {

std::vector<std::string> splitSkills(std::string_view text) {
  std::vector<std::string> skills;
  size_t start = 0;
  // The <= lets an empty last piece through, as after "a,"; it is dropped, and start then passes
  // the end.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece(TrimUnicodeSpace(text.substr(start, comma - start)));
    if (!piece.empty()) skills.push_back(std::move(piece));
    start = comma + 1;
  }
  return skills;
}

std::string joinStrings(const output::Array& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += output::Render(values[i]);
  }
  return out;
}

}  // namespace zori::commands
