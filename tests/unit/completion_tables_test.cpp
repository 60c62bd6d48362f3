// The completion tables name commands and flags by their text; a command
// or flag renamed or removed in the tree would leave an entry that never
// completes anything. Each name must reach the tree BuildRoot registers.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>

#include "commands/register.h"

namespace zori::commands {
namespace {

// The command at `path` ("kv get"), or null.
cli::Command* Reach(cli::Command& root, const std::string& path) {
  cli::Command* cmd = &root;
  std::istringstream words(path);
  for (std::string word; cmd && words >> word;) cmd = cmd->FindChild(word);
  return cmd;
}

size_t MostArguments(const cli::ArgRule& rule) {
  using K = cli::ArgRule::Kind;
  switch (rule.kind) {
    case K::kNone:
      return 0;
    case K::kExact:
      return static_cast<size_t>(rule.min);
    case K::kRange:
    case K::kMax:
      return static_cast<size_t>(rule.max);
    case K::kAny:
    case K::kMin:
      break;
  }
  return std::numeric_limits<size_t>::max();
}

bool HasFlag(cli::Command& cmd, const std::string& name) {
  auto flags = cmd.AllFlags();
  return std::any_of(flags.begin(), flags.end(),
                     [&](const cli::Flag* f) { return f->name == name; });
}

bool AnyCommandHasFlag(cli::Command& cmd, const std::string& name) {
  if (HasFlag(cmd, name)) return true;
  for (const auto& child : cmd.children()) {
    if (AnyCommandHasFlag(*child, name)) return true;
  }
  return false;
}

TEST(CompletionTables, NameOnlyCommandsAndFlagsOfTheTree) {
  auto root = BuildRoot();
  CompletionTableNames names = NamedInCompletionTables();
  ASSERT_FALSE(names.arguments.empty());
  ASSERT_FALSE(names.command_flags.empty());
  ASSERT_FALSE(names.flags.empty());

  for (const auto& [path, sources] : names.arguments) {
    SCOPED_TRACE("arguments of " + path);
    cli::Command* cmd = Reach(*root, path);
    EXPECT_NE(cmd, nullptr) << "no command zori " << path;
    if (!cmd) continue;
    EXPECT_TRUE(cmd->Runnable());
    EXPECT_LE(sources, MostArguments(cmd->info().args)) << cmd->UseLine();
  }
  for (const auto& [path, flag] : names.command_flags) {
    SCOPED_TRACE(path + ":" + flag);
    cli::Command* cmd = Reach(*root, path);
    EXPECT_NE(cmd, nullptr) << "no command zori " << path;
    if (cmd) {
      EXPECT_TRUE(HasFlag(*cmd, flag)) << "zori " << path << " has no --" << flag;
    }
  }
  for (const std::string& flag : names.flags) {
    EXPECT_TRUE(AnyCommandHasFlag(*root, flag)) << "no command has --" << flag;
  }
}

}  // namespace
}  // namespace zori::commands
