/*
 * Builds the tree of commands, stores each flag's declaration and value in it, and generates help
 * text from the same data. A command owns its children and flags through unique_ptr and points
 * back to its parent, and lookups climb those parent pointers. Parsed text enters a flag through
 * Set, and handlers read it back by name with the typed getters. A persistent flag is one object
 * shared by the whole subtree, so flags must be declared before they are looked up. The help flag
 * is added when the flags are first listed.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/exit.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/parse.h"

namespace zori::cli {
namespace {

// What ends a block of help text before the blank line that follows it.
constexpr std::string_view kLineSpace = " \t\n\r";

std::string FirstWord(std::string_view use) {
  size_t end = use.find(' ');
  return std::string(use.substr(0, end));
}

bool ByName(const Flag* a, const Flag* b) { return a->name < b->name; }

// Help lines for a set of flags: "  -n, --limit int   Maximum keys ...".
// The description column starts two blanks after the longest flag column.
std::string FlagUsages(std::vector<Flag*> flags) {
  // The vector was passed by value, so sorting leaves the caller's own-first order alone.
  std::sort(flags.begin(), flags.end(), ByName);
  std::vector<std::pair<std::string, std::string>> lines;
  size_t max_len = 0;
  for (Flag* f : flags) {
    // Skipped before measuring, so a hidden flag cannot widen the column.
    if (f->hidden) continue;
    std::string left =
        f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    FlagHelp help = DescribeFlag(*f);
    if (!help.value_name.empty()) left += " " + help.value_name;
    max_len = std::max(max_len, left.size());
    lines.emplace_back(std::move(left), std::move(help.text));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    out += left;
    // Cannot wrap below zero, since max_len is the maximum over these same lines. With a longest
    // part of 17 characters, one of 12 gets 17 - 12 + 3 = 8 blanks.
    out.append(max_len - left.size() + 3, ' ');
    out += usage;
    out += '\n';
  }
  return out;
}

}  // namespace

// ---- Flag ---------------------------------------------------------------

Expected<void> Flag::Set(std::string_view value) {
  switch (type) {
    case FlagType::kString:
      string_value = std::string(value);
      if (bound) *bound = string_value;
      break;
    case FlagType::kBool: {
      ZORI_TRY_ASSIGN(auto b, ParseBool(value));
      bool_value = b;
      break;
    }
    case FlagType::kInt: {
      ZORI_TRY_ASSIGN(auto i, ParseInt(value));
      int_value = i;
      break;
    }
    case FlagType::kStringArray:
      // The first occurrence replaces the default; later ones append.
      if (!changed) array_value.clear();
      array_value.emplace_back(value);
      break;
  }
  // Set last, because the array case reads the old value to tell the first occurrence from later
  // ones. It is set even when the given value equals the default.
  changed = true;
  return {};
}

std::string Flag::TypeWord() const {
  switch (type) {
    case FlagType::kString:
      return "string";
    case FlagType::kBool:
      return "";
    case FlagType::kInt:
      return "int";
    case FlagType::kStringArray:
      return "stringArray";
  }
  return "";
}

// Judges the declared default's text, not the current value, so help printed after parsing still
// describes the default. The words compared here must match what Bool, Int and StringArray store
// in default_text.
bool Flag::DefaultIsZero() const {
  switch (type) {
    case FlagType::kString:
      return default_text.empty();
    case FlagType::kBool:
      return default_text == "false";
    case FlagType::kInt:
      return default_text == "0";
    case FlagType::kStringArray:
      return default_text == "[]";
  }
  return true;
}

FlagHelp DescribeFlag(const Flag& f) {
  FlagHelp help{.value_name = f.TypeWord(), .text = f.usage};
  // A `word` in backquotes names the value in the help line.
  size_t open = help.text.find('`');
  if (open != std::string::npos) {
    size_t close = help.text.find('`', open + 1);
    if (close != std::string::npos) {
      // For "read `file` now" open is 5 and close is 10, so 4 characters from position 6 give
      // "file" and the text becomes "read file now". The name is taken first, as the next line
      // overwrites the text it comes from. A lone backquote changes nothing and the type word
      // stays.
      help.value_name = help.text.substr(open + 1, close - open - 1);
      help.text = help.text.substr(0, open) + help.value_name + help.text.substr(close + 1);
    }
  }
  // Appended after the backquote search, so a backquote inside a default is not taken for a value
  // name.
  if (!f.DefaultIsZero()) {
    help.text += " (default " +
                 (f.type == FlagType::kString ? QuoteVisible(f.default_text) : f.default_text) +
                 ")";
  }
  return help;
}

// ---- Command ------------------------------------------------------------

Command::Command(CommandInfo info, Handler handler)
    : info_(std::move(info)), handler_(std::move(handler)) {}

Command& Command::Add(CommandInfo info, Handler handler) {
  auto child = std::make_unique<Command>(std::move(info), std::move(handler));
  child->parent_ = this;
  // Internal request commands ("__complete") don't widen the help columns.
  if (child->Name().rfind("__", 0) != 0) {
    // Only grows, and is read by the children's NamePadding to align the command list.
    max_child_name_ = std::max(max_child_name_, child->Name().size());
  }
  children_.push_back(std::move(child));
  // The child lives on the heap, so this reference stays valid when children_ grows. AddFlag
  // relies on the same for flags.
  return *children_.back();
}

Flag& Command::AddFlag(Flag flag) {
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

Flag& Command::String(std::string name, char shorthand, std::string def, std::string usage) {
  Flag f{.name = std::move(name),
         .shorthand = shorthand,
         .type = FlagType::kString,
         .usage = std::move(usage)};
  // The copy must come before the move on the next line, which leaves def unspecified.
  f.string_value = def;
  f.default_text = std::move(def);
  return AddFlag(std::move(f));
}

Flag& Command::Bool(std::string name, char shorthand, bool def, std::string usage) {
  Flag f{.name = std::move(name),
         .shorthand = shorthand,
         .type = FlagType::kBool,
         .usage = std::move(usage)};
  f.bool_value = def;
  f.default_text = def ? "true" : "false";
  return AddFlag(std::move(f));
}

Flag& Command::Int(std::string name, char shorthand, int64_t def, std::string usage) {
  Flag f{.name = std::move(name),
         .shorthand = shorthand,
         .type = FlagType::kInt,
         .usage = std::move(usage)};
  f.int_value = def;
  f.default_text = std::to_string(def);
  return AddFlag(std::move(f));
}

Flag& Command::StringArray(std::string name, char shorthand, std::string usage) {
  Flag f{.name = std::move(name),
         .shorthand = shorthand,
         .type = FlagType::kStringArray,
         .usage = std::move(usage)};
  f.default_text = "[]";
  return AddFlag(std::move(f));
}

Flag& Command::PersistentString(std::string name, char shorthand, std::string def,
                                std::string usage, std::string* bound) {
  Flag& f = String(std::move(name), shorthand, std::move(def), std::move(usage));
  f.persistent = true;
  f.bound = bound;
  // Gives the variable the default right away, since Set writes to it only when a value arrives.
  // The variable must outlive the flag.
  if (bound) *bound = f.string_value;
  return f;
}

void Command::MarkRequired(std::string_view name) {
  Flag* f = LookupFlag(name);
  // The flag has to be declared before it is marked, here or as a persistent flag above. Marking
  // an inherited one marks the shared object, and so affects every command that sees it.
  if (!f) std::abort();
  f->required = true;
}

const ValueSource& Command::ArgSource(size_t index) const {
  // Static, because the function returns a reference that must outlive the call.
  static const ValueSource kNothing;
  return index < info_.arg_values.size() ? info_.arg_values[index] : kNothing;
}

Command& Command::SetManSections(ManSectionsMaker make) {
  make_man_sections_ = make;
  // The two overloads replace each other: each clears what the other stored, so the last call
  // decides.
  man_sections_.clear();
  return *this;
}

Command& Command::SetManSections(std::vector<ManSection> sections) {
  make_man_sections_ = nullptr;
  man_sections_ = std::move(sections);
  return *this;
}

std::vector<ManSection> Command::man_sections() const {
  return make_man_sections_ ? make_man_sections_() : man_sections_;
}

Flag* Command::LookupFlag(std::string_view name) {
  for (Command* c = this; c; c = c->parent_) {
    for (auto& f : c->flags_) {
      // The nearest declaration wins. An ancestor's flag that is not persistent is passed over and
      // the climb goes on.
      if (f->name == name && (c == this || f->persistent)) return f.get();
    }
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char ch) {
  for (Command* c = this; c; c = c->parent_) {
    for (auto& f : c->flags_) {
      if (f->shorthand == ch && (c == this || f->persistent)) return f.get();
    }
  }
  return nullptr;
}

namespace {
// Being noreturn, it lets the getters use the pointer right after their null check.
[[noreturn]] void UnknownFlag(std::string_view name) {
  std::string msg = "internal error: flag --";
  msg += name;
  msg += " is not declared";
  Die(msg);
}
}  // namespace

// The name must belong to a text flag, as an int or bool flag keeps its value in another field.
// The reference points into the flag, so a later Set shows through it.
const std::string& Command::GetString(std::string_view name) {
  Flag* f = LookupFlag(name);
  if (!f) UnknownFlag(name);
  return f->string_value;
}

bool Command::GetBool(std::string_view name) {
  Flag* f = LookupFlag(name);
  if (!f) UnknownFlag(name);
  return f->bool_value;
}

int64_t Command::GetInt(std::string_view name) {
  Flag* f = LookupFlag(name);
  if (!f) UnknownFlag(name);
  return f->int_value;
}

const std::vector<std::string>& Command::GetStringArray(std::string_view name) {
  Flag* f = LookupFlag(name);
  if (!f) UnknownFlag(name);
  return f->array_value;
}

bool Command::Changed(std::string_view name) {
  Flag* f = LookupFlag(name);
  if (!f) UnknownFlag(name);
  return f->changed;
}

std::string Command::Name() const { return FirstWord(info_.use); }

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() {
  // Uses the full use string for this command but only names for its parents, so placeholders such
  // as "<key>" appear just for the last word.
  std::string line = parent_ ? parent_->CommandPath() + " " + info_.use : info_.use;
  // Every command has at least its help flag.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

std::vector<Command*> Command::SortedChildren() const {
  std::vector<Command*> out;
  for (auto& c : children_) out.push_back(c.get());
  // Sorts a list of pointers, so children_ keeps the order of adding.
  std::stable_sort(out.begin(), out.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::IsAvailable() const {
  if (info_.hidden) return false;
  // Keeps a lone help command from making the root count as having subcommands. The listings in
  // UsageText and completion let it back in by name.
  if (parent_ && Name() == "help") return false;
  // A group still without subcommands is listed too, so every area of the
  // platform shows in the help from the start.
  return Runnable() || children_.empty() || HasAvailableSubCommands();
}

// Calls IsAvailable, which calls back here for groups, so a group whose children are all
// unavailable is itself left out.
bool Command::HasAvailableSubCommands() const {
  for (auto& c : children_) {
    if (c->IsAvailable()) return true;
  }
  return false;
}

Command* Command::FindChild(std::string_view name) const {
  for (auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// Safe to repeat: a flag already named "help" is kept. Until this has run, looking up "help" finds
// nothing, so list the flags before parsing.
void Command::EnsureHelpFlag() {
  for (auto& f : flags_) {
    if (f->name == "help") return;
  }
  Bool("help", 'h', false, "help for " + Name());
}

std::vector<Flag*> Command::LocalFlags() {
  EnsureHelpFlag();
  std::vector<Flag*> out;
  for (auto& f : flags_) out.push_back(f.get());
  return out;
}

std::vector<Flag*> Command::InheritedFlags() {
  std::vector<Flag*> out;
  for (Command* c = parent_; c; c = c->parent_) {
    for (auto& f : c->flags_) {
      if (!f->persistent) continue;
      // Follows the same order as LookupFlag: the command's own flags hide inherited ones, and a
      // nearer ancestor hides a farther one.
      bool shadowed =
          std::any_of(flags_.begin(), flags_.end(),
                      [&](auto& own) { return own->name == f->name; }) ||
          std::any_of(out.begin(), out.end(), [&](Flag* seen) { return seen->name == f->name; });
      if (!shadowed) out.push_back(f.get());
    }
  }
  return out;
}

std::vector<Flag*> Command::AllFlags() {
  // Must run before InheritedFlags, so that the command's own help flag exists when shadowing is
  // checked.
  std::vector<Flag*> out = LocalFlags();
  for (Flag* f : InheritedFlags()) out.push_back(f);
  return out;
}

size_t Command::NamePadding() const {
  constexpr size_t kMinNamePadding = 11;
  // The width belongs to the parent, so siblings line up: a longest name of 10 still gives 11, one
  // of 13 gives 13.
  if (!parent_ || parent_->max_child_name_ < kMinNamePadding) return kMinNamePadding;
  return parent_->max_child_name_;
}

std::string Command::UsageText() {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  bool has_subs = HasAvailableSubCommands();
  if (has_subs) out += "\n  " + CommandPath() + " [command]";
  if (has_subs) {
    out += "\n\nAvailable Commands:";
    for (Command* c : SortedChildren()) {
      if (!c->IsAvailable() && c->Name() != "help") continue;
      std::string name = c->Name();
      // The max keeps resize from cutting a name longer than the column.
      name.resize(std::max(name.size(), c->NamePadding()), ' ');
      out += "\n  " + name + " " + c->info_.short_help;
    }
  }
  std::vector<Flag*> local = LocalFlags();
  // Copied into a string within this statement, while the temporary text from FlagUsages still
  // exists.
  std::string local_text(TrimRight(FlagUsages(local), kLineSpace));
  if (!local_text.empty()) out += "\n\nFlags:\n" + local_text;
  std::string inherited_text(TrimRight(FlagUsages(InheritedFlags()), kLineSpace));
  if (!inherited_text.empty()) out += "\n\nGlobal Flags:\n" + inherited_text;
  if (has_subs) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string Command::HelpText() {
  std::string out;
  const std::string& text = info_.long_help.empty() ? info_.short_help : info_.long_help;
  if (!text.empty()) out += std::string(TrimRight(text, kLineSpace)) + "\n\n";
  if (Runnable() || !children_.empty()) out += UsageText();
  return out;
}

// Keeps two rows of the distance table instead of all of it. "gte" against "get" gives 2, since
// swapped letters count as two edits. It compares bytes, so a non-ASCII letter can count more than
// once.
int EditDistance(std::string_view a, std::string_view b, LetterCase letter_case) {
  auto norm = [&](char c) { return letter_case == LetterCase::kIgnored ? LowerAscii(c) : c; };
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  // Row zero: building the first j characters from nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      int cost = norm(a[i - 1]) == norm(b[j - 1]) ? 0 : 1;
      // The cheapest of deleting from a, inserting from b, or replacing, which is free when the
      // characters match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // The swap left the newest row in prev. With an empty a the loop never runs, and row zero gives
  // b's length.
  return prev[b.size()];
}

}  // namespace zori::cli
