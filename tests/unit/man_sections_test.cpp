#include "commands/man_sections.h"

#include <gtest/gtest.h>

#include "cli/parse.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

// The words of the zori command in an example line, split as a shell
// would split quoted words; what surrounds it (a pipe into it, a
// redirection, a process substitution) is cut away.
cli::Args ZoriWords(const std::string& line) {
  size_t start = line.find("zori ");
  if (start == std::string::npos) return {};
  cli::Args words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = start; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == ')' || c == '|' || c == '>') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      if (c != ' ') break;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

bool ArgsFit(const cli::ArgRule& rule, size_t n) {
  using K = cli::ArgRule::Kind;
  switch (rule.kind) {
    case K::kAny:
      return true;
    case K::kNone:
      return n == 0;
    case K::kExact:
      return n == static_cast<size_t>(rule.min);
    case K::kRange:
      return n >= static_cast<size_t>(rule.min) && n <= static_cast<size_t>(rule.max);
    case K::kMin:
      return n >= static_cast<size_t>(rule.min);
    case K::kMax:
      return n <= static_cast<size_t>(rule.max);
  }
  return false;
}

// An example that does not run as written teaches the wrong thing: each
// one must reach a runnable command of its group with flags that parse
// and as many arguments as the command takes.
void ExpectRunnable(const std::string& group, const std::string& line) {
  SCOPED_TRACE(line);
  cli::Args words = ZoriWords(line);
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0], "zori");
  words.erase(words.begin());
  auto root = BuildRoot();
  cli::Found found = cli::FindCommand(*root, words);
  cli::Command& cmd = *found.command;
  ASSERT_TRUE(cmd.Runnable()) << cmd.CommandPath() << " is a group";
  if (!group.empty()) {
    std::string path = cmd.CommandPath();
    EXPECT_EQ(path.rfind("zori " + group, 0), 0u) << path;
  }
  cmd.AllFlags();
  auto positional = cli::ParseFlags(cmd, found.rest);
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_TRUE(ArgsFit(cmd.info().args, positional->size()))
      << positional->size() << " arguments for " << cmd.UseLine();
}

void ExpectExamplesRun(const std::string& group, const std::vector<cli::ManSection>& sections) {
  for (const cli::ManSection& s : sections) {
    if (s.style != cli::ManSection::Style::kExamples) continue;
    for (const auto& [text, line] : s.items) ExpectRunnable(group, line);
  }
}

TEST(ManSections, EveryExampleRunsAsWritten) {
  auto root = BuildRoot();
  ExpectExamplesRun("", root->man_sections());
  for (cli::Command* c : root->SortedChildren()) ExpectExamplesRun(c->Name(), c->man_sections());
}

void ExpectNoSectionsBelow(const cli::Command& cmd) {
  for (const auto& child : cmd.children()) {
    EXPECT_TRUE(child->man_sections().empty()) << child->CommandPath();
    ExpectNoSectionsBelow(*child);
  }
}

// Only the root and the visible top-level commands have pages; sections
// declared anywhere else would never be printed.
TEST(ManSections, EveryPageHasExamplesAndNoOtherCommandHasSections) {
  auto root = BuildRoot();
  for (cli::Command* c : root->SortedChildren()) {
    SCOPED_TRACE(c->Name());
    ExpectNoSectionsBelow(*c);
    if (!c->IsAvailable() || c->Name() == "help") {
      EXPECT_TRUE(c->man_sections().empty());
      continue;
    }
    bool has_examples = false;
    for (const cli::ManSection& s : c->man_sections()) {
      has_examples |= s.style == cli::ManSection::Style::kExamples && !s.items.empty();
    }
    EXPECT_TRUE(has_examples);
  }
}

}  // namespace
}  // namespace zori::commands
