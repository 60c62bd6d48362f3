/*
 * Runs zori with chosen argument lists and compares exit status, standard output and standard
 * error with exact text, covering help, unknown words, flag errors and shell completion. A test
 * passes a word list to Run and inspects the RunResult it returns, so a change of padding, order
 * or a blank line in a message fails here. Most cases need no platform data; the last test logs in
 * and serves a canned project list, because its candidates come from a reply. Completion goes
 * through the hidden commands __complete and __completeNoDesc, the same ones the generated shell
 * scripts call.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class FrameworkTest : public E2eTest {};

// Shared tail of the help and usage texts below root level. The root help spells out its own copy,
// since there both flags sit in one block and the wider column changes the padding.
constexpr char kGlobalFlags[] =
    "Global Flags:\n"
    "      --profile string   Credential profile name (default: from .qorvprofile or 'default')\n";

TEST_F(FrameworkTest, RootHelpListsVisibleGroupsSorted) {
  // No arguments, the flag and the help command must give identical text. The vector type is
  // written out because a nested brace list alone gives the loop no type to deduce.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--help"},
                           std::vector<std::string>{"help"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The host macro must expand to a string literal, as it is joined to the literals after it at
    // compile time. The list is in alphabetical order, and the repo group is absent although it
    // still runs.
    EXPECT_EQ(r.out, ZORI_PUBLIC_HOST
              " platform CLI\n\n"
              "Usage:\n"
              "  zori [command]\n\n"
              "Available Commands:\n"
              "  admin       Platform admin\n"
              "  agent       AI coding agent management\n"
              "  audit       Audit log management\n"
              "  auth        Authentication & identity\n"
              "  completion  Generate the autocompletion script for the specified shell\n"
              "  cron        Cron job management\n"
              "  db          Project database\n"
              "  domain      Domain management\n"
              "  email       Email accounts & messaging\n"
              "  file        File management\n"
              "  git         Git SSH access for project repositories\n"
              "  health      Platform health check\n"
              "  help        Help about any command\n"
              "  iam         Identity & Access Management\n"
              "  kv          Project key-value store\n"
              "  profile     Manage credential profiles\n"
              "  project     Project management\n"
              "  queue       Project message queues\n"
              "  registry    Container image registry\n"
              "  service     Container services\n"
              "  tunnel      Tunnel management\n"
              "  user        User profile\n"
              "  website     Dynamic website management\n\n"
              "Flags:\n"
              "  -h, --help             help for zori\n"
              "      --profile string   Credential profile name (default: from .qorvprofile or "
              "'default')\n\n"
              "Use \"zori [command] --help\" for more information about a command.\n");
  }
}

TEST_F(FrameworkTest, UnknownFirstWordSuggestsCloseCommands) {
  // One missing letter separates this from health, so a single suggestion appears.
  RunResult r = Run({"helth"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"helth\" for \"zori\"\n\n"
            "Did you mean this?\n"
            "\thealth\n\n"
            "Run 'zori --help' for usage.\n");

  // Nothing is close enough here, so the whole suggestion block goes, including the blank line
  // that would precede it.
  r = Run({"nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: unknown command \"nosuch\" for \"zori\"\n"
            "Run 'zori --help' for usage.\n");

  // A prefix suggests too, ignoring case (cron is two edits away); hidden
  // groups are never offered.
  r = Run({"PRO"});
  // Lowercased, "pro" begins profile and project, while cron is reached by changing p to c and
  // adding n. The suggestions come out sorted by name, not by how they matched.
  EXPECT_EQ(r.err,
            "Error: unknown command \"PRO\" for \"zori\"\n\n"
            "Did you mean this?\n"
            "\tcron\n"
            "\tprofile\n"
            "\tproject\n\n"
            "Run 'zori --help' for usage.\n");
}

// The empty word and a lone "-" are words like any other, not flags: at the
// root they are unknown commands, even with a real command after them.
TEST_F(FrameworkTest, EmptyWordAndLoneDashAreUnknownCommandsAtTheRoot) {
  // Two edits turn "-" into a two-letter name: replace the dash, then add a letter. That is why db
  // and kv are offered and longer names are not.
  const std::string dash_error =
      "Error: unknown command \"-\" for \"zori\"\n\n"
      "Did you mean this?\n"
      "\tdb\n"
      "\tkv\n\n"
      "Run 'zori --help' for usage.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // In the second case --profile takes "x" as its value, so the dash is still the first command
  // word and the error equals that of the bare dash. The health after it must not run.
  const Case cases[] = {
      {{"-"}, dash_error},
      {{"--profile", "x", "-", "health"}, dash_error},
      // Every name begins with the empty word, so every visible command is
      // offered.
      {{"", "health"},
       "Error: unknown command \"\" for \"zori\"\n\n"
       "Did you mean this?\n"
       "\tadmin\n\tagent\n\taudit\n\tauth\n\tcompletion\n\tcron\n\tdb\n\tdomain\n"
       "\temail\n\tfile\n\tgit\n\thealth\n\tiam\n\tkv\n\tprofile\n\tproject\n\tqueue\n"
       "\tregistry\n\tservice\n\ttunnel\n\tuser\n\twebsite\n\n"
       "Run 'zori --help' for usage.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // suggestions were already compared in full above.
  RunResult only_empty = Run({""});
  EXPECT_EQ(only_empty.status, 1);
  EXPECT_EQ(only_empty.err.rfind("Error: unknown command \"\" for \"zori\"\n", 0), 0u);

  // Below the root the empty word ends the command words like any unknown
  // one, so the group's help is printed instead of running "kv list".
  RunResult group = Run({"kv", "", "list"});
  // Comparing with a fresh run of the bare group avoids repeating its help text here. Status 0
  // matters too: below the root an unknown word is not an error.
  EXPECT_EQ(group.status, 0);
  EXPECT_EQ(group.out, Run({"kv"}).out);
}

TEST_F(FrameworkTest, GroupWithoutOrWithUnknownSubcommandPrintsItsHelp) {
  RunResult plain = Run({"health", "--help"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, std::string("Platform health check\n\n"
                                   "Usage:\n"
                                   "  zori health [flags]\n\n"
                                   "Flags:\n"
                                   "  -h, --help   help for health\n\n") +
                           kGlobalFlags);
  // A hidden group still answers when named directly. Its first line is enough to identify the
  // help; the rest serves as the reference for the next run.
  RunResult group = Run({"repo"});
  EXPECT_EQ(group.status, 0);
  EXPECT_EQ(group.out.rfind("Repository management (deprecated: use 'file' commands)\n", 0), 0u);
  // In contrast to an unknown first word, which exits 1, an unknown word after a group exits 0 and
  // prints the same help as the group alone.
  RunResult unknown = Run({"repo", "nosuch"});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, group.out);
}

TEST_F(FrameworkTest, FlagErrorsPrintTheUsageOfTheCommandReached) {
  // The usage follows the error on standard error, leaving standard output empty for callers that
  // pipe it. It is that of health, not of the root, and one more newline ends the text.
  RunResult r = Run({"health", "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("Error: unknown flag: --bogus\n"
                               "Usage:\n"
                               "  zori health [flags]\n\n"
                               "Flags:\n"
                               "  -h, --help   help for health\n\n") +
                       kGlobalFlags + "\n");
  // The flag is the last word, so no value is left for it to take. Cutting at the first newline
  // compares the error line alone and leaves out the usage after it.
  r = Run({"health", "--profile"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: flag needs an argument: --profile");
  // The value is attached with "=" because --help is a boolean flag. "maybe" is no boolean, and
  // the message names both spellings of the flag.
  r = Run({"health", "--help=maybe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Error: invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing "
            "\"maybe\": invalid syntax");
}

TEST_F(FrameworkTest, CompletionScriptsCallBackIntoTheHiddenCommand) {
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    RunResult r = Run({"completion", shell});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("__complete"), std::string::npos);
    RunResult nodesc = Run({"completion", shell, "--no-descriptions"});
    EXPECT_NE(nodesc.out.find("__completeNoDesc"), std::string::npos);
  }
  // Both health and help begin with "he". A candidate line is the name, a tab and the description;
  // the last line is the directive for the shell.
  RunResult r = Run({"__complete", "he"});
  EXPECT_EQ(r.out, "health\tPlatform health check\nhelp\tHelp about any command\n:4\n");
  // The NoDesc variant drops the tab and the description, leaving the bare flag name.
  r = Run({"__completeNoDesc", "health", "--pro"});
  EXPECT_EQ(r.out, "--profile\n:4\n");
}

// Values that need no platform: fixed flag values, profiles on disk, and
// whether the shell may fall back to file names (":0") or not (":4").
TEST_F(FrameworkTest, CompletionOffersValuesAndKeepsFileNamesToLocalPaths) {
  // The last entry of words is the one being completed, and an empty string there means the cursor
  // stands at the start of a new word.
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // Fixed values are filtered by what is typed so far: "a" leaves admin, and "in" leaves incr. For
  // "--access=p" the candidates repeat the "--access=" part, since the shell replaces the entire
  // word. Fixed values keep their own order, so public precedes private.
  const Case cases[] = {
      {{"project", "add-member", "bob", "--role", "a"}, "admin\n:4\n"},
      {{"service", "create", "api", "img", "--access=p"},
       "--access=public\n--access=private\n:4\n"},
      {{"queue", "messages", "jobs", "--status", ""}, "pending\nprocessing\ndone\ndead\n:4\n"},
      {{"admin", "registration", ""}, "enable\ndisable\n:4\n"},
      {{"help", "kv", "in"}, "incr\n:4\n"},
      // Free text and platform names never become file names...
      {{"kv", "set", "key", ""}, ":4\n"},
      {{"db", "query", ""}, ":4\n"},
      {{"project", "use", ""}, ":4\n"},
      // ...local paths do.
      {{"file", "upload", ""}, ":0\n"},
      {{"file", "get", "a.txt", "-o", ""}, ":0\n"},
      {{"auth", "login", "alice", ""}, ":0\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"__completeNoDesc"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult r = Run(args);
    SCOPED_TRACE(args.back());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Names and descriptions come from the platform, which another user may
// have filled: the shell gets one line per candidate, no value it would
// type a control character from, and descriptions it can show as they are.
TEST_F(FrameworkTest, CompletionKeepsThePlatformsControlCharactersOffTheTerminal) {
  Login("alice", "proj1");
  // Ids p-2 to p-7 carry escape, U+0085, delete, newline, tab and carriage return, and are left
  // out entirely, because an altered id would no longer name the project. Shell characters, as in
  // p-9, are not control characters and stay.
  platform_.On("GET", "/projects",
               Reply::Json(200, R"([{"id":"p-1","name":"a\u001b]0;owned\u0007b"},)"
                                R"({"id":"p-2\u001b[2J","name":"x"},)"
                                R"({"id":"p-3\u0085","name":"c1"},)"
                                R"({"id":"p-4\u007f","name":"del"},)"
                                R"({"id":"p-5\ninjected","name":"nl"},)"
                                R"({"id":"p-6\tx","name":"tab"},)"
                                R"({"id":"p-7\r","name":"cr"},)"
                                R"({"id":"p-8","name":"two\nlines"},)"
                                R"({"id":"p-9 $(touch x);`id`","name":"ok"}])"));
  // The variant with descriptions is needed here, as the project names appear only in that column.
  RunResult r = Run({"__complete", "project", "use", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  // The doubled backslashes expect visible text: the escape byte in the first name is shown as the
  // four characters \x1b. The name "two\nlines" is cut at its newline, which keeps one line per
  // candidate.
  EXPECT_EQ(r.out,
            "p-1\ta\\x1b]0;owned\\x07b\n"
            "p-8\ttwo\n"
            "p-9 $(touch x);`id`\tok\n"
            ":4\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace zori::testing
