#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zori::cli {

enum class FlagType { kString, kBool, kInt, kStringArray };

// A list of objects to fetch for completion. The framework only carries a
// pointer to one; the layer that sets the value completer defines it.
struct Listing;

// Where the values of a flag or a positional argument come from, as shell
// completion offers them: nowhere (free text), a fixed list, the profiles
// on this machine, the local file system (the one source that lets the
// shell complete file names) or a listing of objects. Declared with the
// flag or command; read by the value completer (SetValueCompleter).
struct ValueSource {
  enum class Kind { kNone, kFixed, kProfiles, kLocalPath, kListing };
  Kind kind = Kind::kNone;
  std::vector<std::string> values;   // kFixed, in the order offered
  const Listing* listing = nullptr;  // kListing
};

// One flag: its declaration, its value and whether the command line set it.
// Persistent flags are owned by the command that declares them and shared
// by every command below it, so a value set anywhere is seen everywhere.
struct Flag {
  std::string name;
  char shorthand = 0;
  FlagType type = FlagType::kString;
  std::string usage;
  bool persistent = false;
  bool required = false;
  bool hidden = false;
  bool changed = false;

  std::string string_value;
  bool bool_value = false;
  int64_t int_value = 0;
  std::vector<std::string> array_value;
  // Text flags may write through to a process-wide variable as well.
  std::string* bound = nullptr;

  // The default as help shows it ("1000", "true", "x").
  std::string default_text;
  ValueSource completion;

  Flag& CompleteWith(ValueSource source) {
    completion = std::move(source);
    return *this;
  }

  Expected<void> Set(std::string_view value);
  // Type word in help ("string", "int", "stringArray"; empty for switches).
  std::string TypeWord() const;
  bool DefaultIsZero() const;
};

// A flag as help describes it: the name of its value ("int", or the `word`
// its usage quotes; empty for switches) and its usage with the default.
struct FlagHelp {
  std::string value_name;
  std::string text;
};
FlagHelp DescribeFlag(const Flag& f);

// How many positional arguments a command takes. kAny accepts whatever
// comes (the rule of a command that declares none).
struct ArgRule {
  enum class Kind { kAny, kExact, kRange, kMin, kMax, kNone };
  Kind kind = Kind::kAny;
  int min = 0;
  int max = 0;
};
inline ArgRule ExactArgs(int n) { return {ArgRule::Kind::kExact, n, n}; }
inline ArgRule RangeArgs(int min, int max) { return {ArgRule::Kind::kRange, min, max}; }
inline ArgRule MinimumNArgs(int n) { return {ArgRule::Kind::kMin, n, 0}; }
inline ArgRule MaximumNArgs(int n) { return {ArgRule::Kind::kMax, 0, n}; }
inline ArgRule NoArgs() { return {ArgRule::Kind::kNone, 0, 0}; }

// A section of a man page that the tree does not generate (EXAMPLES, EXIT
// STATUS, ENVIRONMENT, FILES): a list of terms, each with its explanation,
// or of examples, each a sentence and the command line it describes.
struct ManSection {
  enum class Style { kTerms, kExamples };
  std::string title;
  std::vector<std::pair<std::string, std::string>> items;
  Style style = Style::kTerms;
};

class Command;
using Args = std::vector<std::string>;
using Handler = std::function<void(Command& cmd, const Args& args)>;

struct CommandInfo {
  std::string use;  // "get <key>": the first word is the name
  std::string short_help;
  std::string long_help;
  ArgRule args;
  // What completion offers for each positional argument, in order; the
  // arguments past the end take free text.
  std::vector<ValueSource> arg_values;
  bool hidden = false;
  // Every word after the command reaches the handler untouched (the
  // completion request commands see the user's half-typed flags).
  bool disable_flag_parsing = false;
};

class Command {
 public:
  explicit Command(CommandInfo info, Handler handler = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand and returns it so flags can be declared on it.
  Command& Add(CommandInfo info, Handler handler = nullptr);

  // Local flags.
  Flag& String(std::string name, char shorthand, std::string def, std::string usage);
  Flag& Bool(std::string name, char shorthand, bool def, std::string usage);
  Flag& Int(std::string name, char shorthand, int64_t def, std::string usage);
  Flag& StringArray(std::string name, char shorthand, std::string usage);
  // A text flag every command below this one accepts too.
  Flag& PersistentString(std::string name, char shorthand, std::string def, std::string usage,
                         std::string* bound = nullptr);
  void MarkRequired(std::string_view name);

  // Where positional argument `index` takes its values from (info's
  // arg_values; nothing past their end).
  const ValueSource& ArgSource(size_t index) const;

  // Sections closing this command's man page, after the generated part.
  // Only the root and the top-level commands have pages. They are written
  // only when the pages are, so a command names the function that makes
  // them rather than building them at every start.
  using ManSectionsMaker = std::vector<ManSection> (*)();
  Command& SetManSections(ManSectionsMaker make);
  Command& SetManSections(std::vector<ManSection> sections);
  std::vector<ManSection> man_sections() const;

  // Values, looked up among this command's flags and the persistent flags
  // above it. Asking for a flag that was never declared is a programming
  // error and aborts.
  const std::string& GetString(std::string_view name);
  bool GetBool(std::string_view name);
  int64_t GetInt(std::string_view name);
  const std::vector<std::string>& GetStringArray(std::string_view name);
  // Whether the command line gave the flag (an explicit empty value counts).
  bool Changed(std::string_view name);

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine();
  const CommandInfo& info() const { return info_; }
  Command* parent() const { return parent_; }
  bool Runnable() const { return static_cast<bool>(handler_); }
  bool Hidden() const { return info_.hidden; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  // Children sorted by name, as help and completion list them.
  std::vector<Command*> SortedChildren() const;
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  Command* FindChild(std::string_view name) const;
  Command& Root();

  // Help and usage texts, generated from the tree.
  std::string HelpText();
  std::string UsageText();

  // Every flag this command parses: its own and the inherited persistent
  // ones (own first), plus the automatic help flag.
  std::vector<Flag*> AllFlags();
  std::vector<Flag*> LocalFlags();
  std::vector<Flag*> InheritedFlags();
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShorthand(char c);

  void Run(const Args& args) { handler_(*this, args); }
  // Swaps the handler of a runnable command: tests walk the real tree and
  // put recorders in place of the handlers.
  void SetHandler(Handler handler) { handler_ = std::move(handler); }

 private:
  Flag& AddFlag(Flag flag);
  void EnsureHelpFlag();
  size_t NamePadding() const;

  CommandInfo info_;
  Handler handler_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<ManSection> man_sections_;
  ManSectionsMaker make_man_sections_ = nullptr;
  size_t max_child_name_ = 0;
};

// Runs the command line (without the program name) against the tree and
// returns the exit status: 0 on success or help, 1 after printing a
// framework error. Handlers that fail end the process themselves.
int Execute(Command& root, const Args& args);

// The word under the cursor, as a value completer sees it: the value of
// `flag`, or positional argument `arg_index` of `command` when `flag` is
// null. Flags typed before the cursor have been parsed, so their values
// (the profile, the project) are in place.
struct CompletionTarget {
  Command* command = nullptr;
  const Flag* flag = nullptr;
  size_t arg_index = 0;
  Args args;  // the positional arguments before the cursor
  std::string partial;
};

struct Completions {
  // value, description; those not starting with the partial word are
  // dropped by the caller.
  std::vector<std::pair<std::string, std::string>> items;
  // The word is a local path: the shell may complete file names.
  bool files = false;
};

// Supplies values for flags and arguments. Without one, or when it has no
// answer, the shell is left to complete file names.
using ValueCompleter = std::function<std::optional<Completions>(const CompletionTarget&)>;
void SetValueCompleter(ValueCompleter completer);

// Adds the framework's own commands: `help` and `completion` (with the
// hidden completion request commands its scripts call back into).
void AddBuiltinCommands(Command& root);

// Lookup of the command a command line reaches, as Execute does it:
// flags may stand before, between or after the command words. Exposed for
// completion and tests.
struct Found {
  Command* command;
  Args rest;  // the words left for flag parsing
};
Found FindCommand(Command& root, const Args& args);

// Levenshtein distance, optionally ignoring ASCII case.
enum class LetterCase { kSensitive, kIgnored };
int EditDistance(std::string_view a, std::string_view b, LetterCase letter_case);

}  // namespace zori::cli
