// Completion reads what each flag and argument declares beside it. What
// can still go wrong is a source nobody can reach (declared for an
// argument the command never takes), a source on the wrong word, or a
// flag that means the same everywhere left without it where it was
// declared again.

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "commands/complete.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using cli::ValueSource;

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

void Walk(cli::Command& cmd, std::vector<cli::Command*>& out) {
  out.push_back(&cmd);
  for (const auto& child : cmd.children()) Walk(*child, out);
}

bool Same(const ValueSource& a, const ValueSource& b) {
  return a.kind == b.kind && a.values == b.values && a.listing == b.listing;
}

TEST(CompletionSources, NoCommandDeclaresMoreArgumentsThanItTakes) {
  auto root = BuildRoot();
  std::vector<cli::Command*> all;
  Walk(*root, all);
  size_t declaring = 0;
  for (cli::Command* cmd : all) {
    const auto& sources = cmd->info().arg_values;
    if (sources.empty()) continue;
    ++declaring;
    SCOPED_TRACE(cmd->CommandPath());
    EXPECT_TRUE(cmd->Runnable());
    EXPECT_LE(sources.size(), MostArguments(cmd->info().args)) << cmd->UseLine();
  }
  EXPECT_GT(declaring, 0u);
}

TEST(CompletionSources, ArgumentsAndFlagsOfferWhatTheyHold) {
  const ValueSource kMethods = OneOf({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"});
  struct Case {
    std::string path;
    std::string flag;  // empty: positional argument `arg`
    size_t arg;
    ValueSource want;
  };
  const Case cases[] = {
      {"kv get", "", 0, KvKeys()},
      {"kv set", "", 1, FreeText()},
      {"kv list", "prefix", 0, KvKeys()},
      {"cron create", "method", 0, kMethods},
      {"cron update", "method", 0, kMethods},
      {"cron create", "", 1, FreeText()},
      {"cron create", "", 2, ServiceNames()},
      {"file upload", "", 0, LocalPath()},
      {"file upload", "", 1, FilePaths()},
      {"queue ack", "", 0, QueueNames()},
      {"queue ack", "", 1, FreeText()},
      {"project update-member", "", 1, OneOf({"owner", "admin", "member"})},
      {"profile use", "", 0, ProfileNames()},
      {"domain create", "path", 0, FilePaths()},
      {"cron create", "path", 0, FreeText()},
  };
  auto root = BuildRoot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.flag.empty() ? " #" + std::to_string(c.arg) : " --" + c.flag));
    cli::Command* cmd = Reach(*root, c.path);
    ASSERT_NE(cmd, nullptr);
    if (c.flag.empty()) {
      EXPECT_TRUE(Same(cmd->ArgSource(c.arg), c.want));
    } else {
      cli::Flag* flag = cmd->LookupFlag(c.flag);
      ASSERT_NE(flag, nullptr);
      EXPECT_TRUE(Same(flag->completion, c.want));
    }
  }
}

// These flags name the same kind of thing on every command that takes
// them, so each declaration must say where its values come from.
TEST(CompletionSources, FlagsThatMeanTheSameEverywhereCompleteTheSame) {
  const std::pair<std::string, ValueSource> kEverywhere[] = {
      {"project", ProjectIds()}, {"profile", ProfileNames()}, {"content-file", LocalPath()},
      {"agent", AgentNames()},   {"service", ServiceNames()}, {"tunnel", TunnelNames()},
  };
  auto root = BuildRoot();
  std::vector<cli::Command*> all;
  Walk(*root, all);
  for (const auto& [name, want] : kEverywhere) {
    size_t seen = 0;
    for (cli::Command* cmd : all) {
      cli::Flag* flag = cmd->LookupFlag(name);
      if (!flag) continue;
      ++seen;
      EXPECT_TRUE(Same(flag->completion, want)) << cmd->CommandPath() << " --" << name;
    }
    EXPECT_GT(seen, 0u) << "no command takes --" << name;
  }
}

}  // namespace
}  // namespace zori::commands
