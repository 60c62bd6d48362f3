/*
 * Turns the argument words into one command run. FindCommand walks down the command tree, and
 * FindWithCheck adds the check for an unknown first word at the root. Execute then parses the
 * flags that are left, handles help, checks the argument count and required flags, and calls Run.
 * The checks return their message as a string, where empty means passed. Lookup happens before
 * flags are parsed, so the helpers at the top judge from the words alone which of them belong to
 * flags.
 */
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/exit.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/parse.h"

namespace zori::cli {
namespace {

// substr clamps to the length of `s`, so a word shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Whether "--name" is a switch, so the word after it is not its value.
bool IsSwitch(Command& cmd, std::string_view name) {
  Flag* f = cmd.LookupFlag(name);
  return f && f->type == FlagType::kBool;
}

bool IsShortSwitch(Command& cmd, char c) {
  Flag* f = cmd.LookupShorthand(c);
  return f && f->type == FlagType::kBool;
}

// Whether `word` is a flag that takes the next word as its value.
bool TakesNextWord(Command& cmd, std::string_view word) {
  // "--limit=5" carries its own value, so the word after it is left alone.
  if (word.find('=') != std::string_view::npos) return false;
  if (StartsWith(word, "--")) return !IsSwitch(cmd, word.substr(2));
  if (word.size() == 2 && word[0] == '-') return !IsShortSwitch(cmd, word[1]);
  // Longer short forms such as "-n5" or "-abc" never claim the next word.
  return false;
}

// A flag is a dash and at least one more character; the empty word and a
// lone "-" are plain words, as the flag parser takes them too.
bool IsFlagWord(std::string_view s) { return s.size() >= 2 && s[0] == '-'; }

// The command words of `args`: everything that is neither a flag nor a
// flag's value, up to "--". An unknown flag is assumed to take a value.
Args StripFlags(Command& cmd, const Args& args) {
  Args commands;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // This test has to come before TakesNextWord, which would take "--" for an unknown long flag
    // with a value.
    if (s == "--") break;
    if (TakesNextWord(cmd, s) && (StartsWith(s, "--") || s.size() == 2)) {
      // At most one word follows the flag and it is the value, so no command word can remain: with
      // {"--limit", "5"}, 2 - 0 <= 2 ends the scan.
      if (args.size() - i <= 2) break;
      ++i;
      continue;
    }
    if (!IsFlagWord(s)) commands.push_back(s);
  }
  return commands;
}

// `args` without the first occurrence of the command word `x`.
Args WithoutFirst(Command& cmd, const Args& args, const std::string& x) {
  for (size_t pos = 0; pos < args.size(); ++pos) {
    const std::string& s = args[pos];
    if (s == "--") break;
    if (TakesNextWord(cmd, s) && (StartsWith(s, "--") || s.size() == 2)) {
      // Skipping the value keeps it from being mistaken for the command word: in {"--name", "get",
      // "get"} with x = "get", the word at index 2 is removed, not the one at index 1.
      ++pos;
      continue;
    }
    if (!IsFlagWord(s) && s == x) {
      Args out(args.begin(), args.begin() + static_cast<long>(pos));
      out.insert(out.end(), args.begin() + static_cast<long>(pos) + 1, args.end());
      return out;
    }
  }
  return args;
}

std::string Suggestions(Command& cmd, const std::string& typed) {
  std::string lower_typed = LowerAscii(typed);
  std::string out;
  for (Command* c : cmd.SortedChildren()) {
    if (!c->IsAvailable()) continue;
    std::string name = c->Name();
    std::string lower_name = LowerAscii(name);
    // The prefix test catches short beginnings that are too far off by distance: "sta" is three
    // edits from "status" but still suggests it. An empty word is a prefix of every name, so it
    // lists all available children.
    if (EditDistance(typed, name, LetterCase::kIgnored) <= 2 ||
        StartsWith(lower_name, lower_typed)) {
      out += "\t" + name + "\n";
    }
  }
  if (out.empty()) return "";
  return "\n\nDid you mean this?\n" + out;
}

void PrintErr(const std::string& text) { Err(text); }

struct LookupError {
  Command* command;
  std::string message;
};

// Finds the command and, like the root's own rule, rejects an unknown
// first word at the root.
std::pair<Found, std::string> FindWithCheck(Command& root, const Args& args) {
  Found found = FindCommand(root, args);
  Command& cmd = *found.command;
  // Only a root with children and the kAny rule is checked here; other rules are left to
  // CheckArgs, which runs after parsing.
  if (cmd.info().args.kind == ArgRule::Kind::kAny && !cmd.children().empty() && !cmd.parent()) {
    Args words = StripFlags(cmd, found.rest);
    if (!words.empty()) {
      return {found, "unknown command " + QuoteVisible(words[0]) + " for " +
                         QuoteVisible(cmd.CommandPath()) + Suggestions(cmd, words[0])};
    }
  }
  return {found, ""};
}

// Returns the complaint, or "" when the count fits. `args` must be the positional words left after
// flag parsing, since each entry counts as one argument.
std::string CheckArgs(Command& cmd, const Args& args) {
  const ArgRule& rule = cmd.info().args;
  int n = static_cast<int>(args.size());
  std::string got = std::to_string(n);
  switch (rule.kind) {
    case ArgRule::Kind::kAny:
      return "";
    case ArgRule::Kind::kExact:
      // An exact rule keeps its count in `min`; `max` is not read.
      if (n != rule.min) {
        return "accepts " + std::to_string(rule.min) + " arg(s), received " + got;
      }
      return "";
    case ArgRule::Kind::kRange:
      if (n < rule.min || n > rule.max) {
        return "accepts between " + std::to_string(rule.min) + " and " + std::to_string(rule.max) +
               " arg(s), received " + got;
      }
      return "";
    case ArgRule::Kind::kMin:
      if (n < rule.min) {
        return "requires at least " + std::to_string(rule.min) + " arg(s), only received " + got;
      }
      return "";
    case ArgRule::Kind::kMax:
      if (n > rule.max) {
        return "accepts at most " + std::to_string(rule.max) + " arg(s), received " + got;
      }
      return "";
    case ArgRule::Kind::kNone:
      if (n > 0) {
        return "unknown command " + QuoteVisible(args[0]) + " for " +
               QuoteVisible(cmd.CommandPath());
      }
      return "";
  }
  return "";
}

std::string CheckRequired(Command& cmd) {
  std::vector<Flag*> flags = cmd.AllFlags();
  // Sorted by name so the message does not depend on the order in which flags were declared.
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  std::string missing;
  for (Flag* f : flags) {
    if (f->required && !f->changed) {
      // Closes one quote and opens the next: flags a and b build up a", "b, and the outer quotes
      // below complete it.
      if (!missing.empty()) missing += "\", \"";
      missing += f->name;
    }
  }
  if (missing.empty()) return "";
  return "required flag(s) \"" + missing + "\" not set";
}

// A framework error found after lookup: the message, then the usage.
int FailWithUsage(Command& cmd, const std::string& message) {
  PrintErr("Error: " + message + "\n");
  PrintErr(cmd.UsageText() + "\n");
  return 1;
}

}  // namespace

// Goes down one level per turn, reading the flags by the current command's own lookup each time.
// Only command words are removed, so flags typed between them stay for the parser: {"kv",
// "--limit", "5", "get", "a"} ends at get with {"--limit", "5", "a"}, if limit is not a switch.
// Each descent drops one word, so the loop ends.
Found FindCommand(Command& root, const Args& args) {
  Command* cmd = &root;
  Args rest = args;
  for (;;) {
    Args words = StripFlags(*cmd, rest);
    if (words.empty()) break;
    Command* next = cmd->FindChild(words[0]);
    if (!next) break;
    rest = WithoutFirst(*cmd, rest, words[0]);
    cmd = next;
  }
  return {cmd, rest};
}

int Execute(Command& root, const Args& args) {
  auto [found, lookup_error] = FindWithCheck(root, args);
  Command& cmd = *found.command;
  if (!lookup_error.empty()) {
    PrintErr("Error: " + lookup_error + "\n");
    PrintErr("Run '" + cmd.CommandPath() + " --help' for usage.\n");
    return 1;
  }
  // Such a command gets its words raw, "--help" included, and skips the count and required-flag
  // checks.
  if (cmd.info().disable_flag_parsing) {
    cmd.Run(found.rest);
    return 0;
  }
  cmd.AllFlags();  // declares the help flag before parsing
  auto positional = ParseFlags(cmd, found.rest);
  if (!positional) return FailWithUsage(cmd, positional.error().message);
  // Help comes before the checks below, so it works even when arguments or required flags are
  // missing.
  if (cmd.GetBool("help") || !cmd.Runnable()) {
    Out(cmd.HelpText());
    return 0;
  }
  if (std::string msg = CheckArgs(cmd, *positional); !msg.empty()) {
    return FailWithUsage(cmd, msg);
  }
  if (std::string msg = CheckRequired(cmd); !msg.empty()) return FailWithUsage(cmd, msg);
  cmd.Run(*positional);
  return 0;
}

// The handler keeps a reference to `root`, so the root must stay at the same address for as long
// as the command can run.
void AddHelpCommand(Command& root) {
  root.Add({.use = "help [command]",
            .short_help = "Help about any command",
            .long_help = "Help provides help for any command in the application.\n"
                         "Simply type " +
                         root.Name() + " help [path to command] for full details."},
           [&root](Command&, const Args& args) {
             // The words after "help" are looked up like a command line; with none, the lookup
             // stays at the root and its help is printed.
             auto [found, error] = FindWithCheck(root, args);
             if (!error.empty()) {
               std::string topic = "[";
               for (size_t i = 0; i < args.size(); ++i) {
                 if (i) topic += " ";
                 topic += "`" + args[i] + "`";
               }
               Out("Unknown help topic " + topic + "]\n");
               // Flushed so that this line comes out ahead of the usage text, which goes through
               // the error output.
               FlushOut();
               PrintErr(root.UsageText());
               return;
             }
             Out(found.command->HelpText());
           });
}

}  // namespace zori::cli
