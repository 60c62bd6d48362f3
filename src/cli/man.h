#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace zori::cli {

// A section the tree knows nothing about (EXAMPLES, EXIT STATUS,
// ENVIRONMENT, FILES): a list of terms, each with its explanation, or of
// examples, each a sentence and the command line it describes.
struct ManSection {
  enum class Style { kTerms, kExamples };
  std::string title;
  std::vector<std::pair<std::string, std::string>> items;
  Style style = Style::kTerms;
};

struct ManPage {
  std::string file_name;  // "zori.1", "zori-kv.1"
  std::string roff;
};

// Section-1 pages generated from the tree, so they say what --help says:
// one for the root, listing the top-level commands, then one per visible
// top-level command with every visible command below it (usage line, help
// text, flags with their defaults). Hidden commands stay out.
// `root_sections` go on the root's page, `group_sections` on the page of
// the top-level command they are keyed by; both after the generated part.
std::vector<ManPage> ManPages(
    Command& root, const std::string& version, const std::vector<ManSection>& root_sections = {},
    const std::map<std::string, std::vector<ManSection>>& group_sections = {});

// Text as roff reads it literally: backslashes, dashes, quotes and a
// leading dot escaped, non-ASCII characters as \[uXXXX].
std::string RoffEscape(std::string_view text);

}  // namespace zori::cli
