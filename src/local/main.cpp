// zori-local: the platform API on this machine, for one developer.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "base/os.h"
#include "local/api/file_store.h"
#include "local/api/groups.h"
#include "local/dashboard/dashboard.h"
#include "local/lifecycle.h"
#include "local/listen_address.h"
#include "local/local_services.h"
#include "local/platform.h"
#include "local/router.h"
#include "local/server.h"
#include "local/server_log.h"

namespace {

using namespace zori::local;

// Goes to standard output with status 0 for --help, and to standard error with status 1 after an
// unknown argument. Its defaults are written out by hand, so a change to those in Args has to be
// repeated here.
constexpr const char* kUsage =
    "Usage: zori-local [--listen HOST:PORT] [--data DIR]\n"
    "\n"
    "Serves the platform API on this machine, so that zori works without a hosted\n"
    "platform. State lives in DIR/platform.db; each project's SQL database is its\n"
    "own file under DIR/projects. Cron jobs fire on their schedule (UTC), and\n"
    "domain mappings are served at http://SUBDOMAIN.localhost:PORT/. A read-only\n"
    "dashboard of everything it holds is served on its own origin,\n"
    "http://dashboard.localhost:PORT/, opened with the address printed on the\n"
    "line \"Dashboard: URL\"; the URL carries a key made afresh at every start\n"
    "(restart to revoke it).\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:9555; port 0\n"
    "                      picks a free one); the bound address is printed\n"
    "  --data DIR          data directory (default $XDG_DATA_HOME/zori-local or\n"
    "                      ~/.local/share/zori-local), created with mode 0700\n"
    "  --max-body-mb N     largest request body accepted, in MiB (default 1024);\n"
    "                      requests without a signature take 64 KiB at most\n"
    "  --max-relay-body-mb N\n"
    "                      largest body of a request relayed to a tunnel or to a\n"
    "                      domain's service, in MiB (default 32)\n"
    "  --max-relay-answer-mb N\n"
    "                      largest answer body a tunnel's connector may send, in\n"
    "                      MiB (default 64)\n"
    "  --body-memory-mb N  request bodies held in memory at once, in MiB, all\n"
    "                      together (default 256); beyond it requests get 503.\n"
    "                      Bodies over 1 MiB go to a temporary file instead\n"
    "  --max-client-connections N\n"
    "                      connections from one address that have not yet sent\n"
    "                      a signed request, at most (default a quarter of the\n"
    "                      connection cap, at most 128); beyond it a connection\n"
    "                      is served only a signed request or /health\n"
    "  --min-body-rate N   after 10 s, a request body must arrive at N bytes a\n"
    "                      second on average, or the connection closes (default\n"
    "                      1024; 0 for no minimum)\n"
    "  --max-kv-value-mb N largest value a key may hold, in MiB (default 16)\n"
    "  --allow-host NAME   also answer requests whose Host is NAME (repeatable);\n"
    "                      the listen address, localhost, 127.0.0.1, [::1] and\n"
    "                      the *.localhost origins are always answered, other\n"
    "                      names get 421\n"
    "  --service [PROJECT/]NAME=HOST:PORT\n"
    "                      the service NAME of the project PROJECT (its id or\n"
    "                      slug; the project must exist) runs at HOST:PORT on\n"
    "                      this machine (repeatable): its cron jobs call it there\n"
    "                      and its domains are served from it. Without PROJECT/,\n"
    "                      for every project the administrator (the first user)\n"
    "                      created and still owns, and no other user's. A\n"
    "                      connected tunnel named like a service stands for it\n"
    "                      in its project\n"
    "  --quiet             do not log one line per request on standard error\n"
    "  --log-file FILE     append the log (requests, tunnel connectors) to FILE,\n"
    "                      created with mode 0600, instead of standard error\n"
    "  --ephemeral         keep the data in a new temporary directory, removed\n"
    "                      when the server stops (not with --data)\n"
    "  --reset             delete all data in DIR before starting; asks first on\n"
    "                      a terminal, and needs --yes anywhere else\n"
    "  --yes               confirm --reset without asking\n"
    "  --export FILE       write all data of DIR to the archive FILE and exit;\n"
    "                      works while another zori-local serves DIR\n"
    "  --import FILE       start from the archive FILE (written by --export); DIR\n"
    "                      must be empty, or add --reset\n"
    "  --version           print the version and exit\n"
    "  -h, --help          show this help\n";

// Ends zori-local on a failure: "zori-local: " and the message on standard
// error, status 1.
[[noreturn]] void ExitWithError(const std::string& message) {
  std::fprintf(stderr, "zori-local: %s\n", message.c_str());
  // std::exit runs the atexit handlers, so a failure after the throw-away directory was made still
  // removes it. Locals of main are not destroyed on this way out.
  std::exit(1);
}

// XDG_DATA_HOME counts only as an absolute path; an empty or relative value falls through to HOME.
zori::Expected<std::string> DefaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::string(xdg) + "/zori-local";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    return zori::Fail("HOME is not set; give the data directory with --data DIR");
  }
  return std::string(home) + "/.local/share/zori-local";
}

// The command line's values in the units the user types: sizes stay in MiB until main shifts them
// to bytes.
struct Args {
  std::string listen = "127.0.0.1:9555";
  // Empty until ParseArgs fills in the default, or, with --ephemeral, until PrepareDataDir has
  // made a directory.
  std::string data;
  uint64_t max_body_mb = 1024;
  // The constant is in bytes; the shift turns it into MiB, and main shifts it back.
  uint64_t max_relay_answer_mb = zori::local::kDefaultRelayAnswerLimit >> 20;
  uint64_t max_relay_body_mb = 32;
  // 0 means the flag was not given, since the flag itself takes nothing below 1.
  uint64_t max_client_connections = 0;
  uint64_t min_body_rate = 1024;
  uint64_t body_memory_mb = 256;
  uint64_t max_kv_value_mb = 16;
  std::vector<std::string> allowed_hosts;
  std::vector<ServiceFlag> services;
  bool quiet = false;
  std::string log_file;
  bool ephemeral = false;
  bool reset = false;
  bool yes = false;
  std::string export_file;
  std::string import_file;
};

// A size in MiB, from 1 to `most`.
zori::Expected<uint64_t> MiBFlag(const std::string& flag, const std::string& n, uint64_t most) {
  char* end = nullptr;
  uint64_t value = std::strtoull(n.c_str(), &end, 10);
  // strtoull leaves end on the first character it could not use, so "16x" stops at the 'x' and is
  // refused. An overflow yields the largest 64-bit value, which is above `most` for each caller.
  if (n.empty() || *end || value == 0 || value > most) {
    return zori::Fail("invalid " + flag + " " + n);
  }
  return value;
}

// A whole number from `least` to `most`.
zori::Expected<uint64_t> CountFlag(const std::string& flag, const std::string& n, uint64_t least,
                                   uint64_t most) {
  char* end = nullptr;
  uint64_t value = std::strtoull(n.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the value round, so a negative number is recognised by
  // its text.
  if (n.empty() || *end || n[0] == '-' || value < least || value > most) {
    return zori::Fail("invalid " + flag + " " + n);
  }
  return value;
}

// What the command line asks for: to serve (or export) with `args`, to
// print the help or the version, or nothing it can do (an unknown word,
// which the usage follows). Errors in what it gives come as an Error.
struct CommandLine {
  enum class Action { kRun, kHelp, kVersion, kUnknownArgument };
  Action action = Action::kRun;
  // Complete only for kRun. The other actions leave ParseArgs early, before flag combinations are
  // checked and the default data directory is filled in.
  Args args;
  std::string unknown;  // kUnknownArgument: the word
};

// Flags that take a value, as the next word or after "=".
bool TakesValue(const std::string& flag) {
  // A new flag with a value needs an entry here as well as a branch in ParseArgs. Without the
  // entry, "--flag value" would give the branch an empty string and treat the value as a word of
  // its own.
  static constexpr const char* kWithValue[] = {
      "--listen",
      "--data",
      "--max-body-mb",
      "--max-relay-body-mb",
      "--max-client-connections",
      "--min-body-rate",
      "--max-relay-answer-mb",
      "--max-kv-value-mb",
      "--body-memory-mb",
      "--allow-host",
      "--service",
      "--log-file",
      "--export",
      "--import",
  };
  return std::find(std::begin(kWithValue), std::end(kWithValue), flag) != std::end(kWithValue);
}

// Reads the words from left to right, so the last of several equal flags wins, except that
// --allow-host and --service collect. Help, version and an unknown word end the reading at once,
// which means a bad value is reported only if it stands before them.
zori::Expected<CommandLine> ParseArgs(int argc, char** argv) {
  CommandLine line;
  Args& args = line.args;
  std::vector<std::string> words(argv + 1, argv + argc);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    std::string value;
    bool has_value = false;
    if (size_t eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      value = word.substr(eq + 1);
      word = word.substr(0, eq);
      // Kept apart from value, because "--data=" does give a value, an empty one, and must not
      // swallow the next word.
      has_value = true;
    }
    if (TakesValue(word) && !has_value) {
      if (i + 1 >= words.size()) return zori::Fail("flag needs an argument: " + word);
      // Moving i on here keeps the value from being read as a flag on the next turn, even if it
      // starts with "--".
      value = words[++i];
    }
    // Sets a number flag from its value, or passes its error on.
    auto number = [](uint64_t& into, zori::Expected<uint64_t> parsed) -> zori::Expected<void> {
      ZORI_TRY(parsed);
      into = *parsed;
      return {};
    };
    // Stays a success unless a number flag fails; the one ZORI_TRY after the chain then passes
    // that error on for all of them.
    zori::Expected<void> taken;
    if (word == "-h" || word == "--help") {
      // Returning here skips DefaultDataDir, so the help is shown even when HOME is not set.
      line.action = CommandLine::Action::kHelp;
      return line;
    } else if (word == "--listen") {
      args.listen = value;
    } else if (word == "--data") {
      args.data = value;
    } else if (word == "--max-body-mb") {
      // The bound of 1u << 20 MiB is 1 TiB, so main's shift to bytes gives at most 2^40 and stays
      // well within 64 bits.
      taken = number(args.max_body_mb, MiBFlag(word, value, 1u << 20));
    } else if (word == "--max-relay-body-mb") {
      taken = number(args.max_relay_body_mb, MiBFlag(word, value, 1u << 20));
    } else if (word == "--max-client-connections") {
      taken = number(args.max_client_connections, CountFlag(word, value, 1, 1u << 20));
    } else if (word == "--min-body-rate") {
      // 0 is a valid value here, as it asks for no minimum rate.
      taken = number(args.min_body_rate, CountFlag(word, value, 0, uint64_t{1} << 40));
    } else if (word == "--max-relay-answer-mb") {
      // At most 4096 MiB, which is 4 GiB.
      taken = number(args.max_relay_answer_mb, MiBFlag(word, value, 1u << 12));
    } else if (word == "--max-kv-value-mb") {
      taken = number(args.max_kv_value_mb, MiBFlag(word, value, 1u << 10));
    } else if (word == "--body-memory-mb") {
      taken = number(args.body_memory_mb, MiBFlag(word, value, 1u << 20));
    } else if (word == "--allow-host") {
      if (value.empty() || value.find_first_of(" \t\r\n/") != std::string::npos) {
        return zori::Fail("invalid --allow-host " + value + " (want a host name, without a port)");
      }
      // Kept as typed; HostAllowed ignores case when it compares.
      args.allowed_hosts.push_back(value);
    } else if (word == "--service") {
      ZORI_TRY_ASSIGN(auto service, ParseServiceFlag(value));
      // Compares only the text of the flags. The same project given once by id and once by slug
      // passes here and is caught by LocalServices::Add, which knows the ids.
      for (const ServiceFlag& given : args.services) {
        if (given.Label() == service.Label()) {
          return zori::Fail("--service " + given.Label() + " is given twice");
        }
      }
      args.services.push_back(std::move(service));
    } else if (word == "--quiet") {
      args.quiet = true;
    } else if (word == "--version") {
      line.action = CommandLine::Action::kVersion;
      return line;
    } else if (word == "--log-file") {
      args.log_file = value;
    } else if (word == "--ephemeral") {
      args.ephemeral = true;
    } else if (word == "--reset") {
      args.reset = true;
    } else if (word == "--yes") {
      args.yes = true;
    } else if (word == "--export") {
      args.export_file = value;
    } else if (word == "--import") {
      args.import_file = value;
    } else {
      line.action = CommandLine::Action::kUnknownArgument;
      // Anything after '=' has been cut off by now, so "--foo=1" is reported as --foo.
      line.unknown = word;
      return line;
    }
    ZORI_TRY(taken);
  }
  // Combinations are checked after the loop, so the order of the flags does not matter.
  if (args.ephemeral && !args.data.empty()) {
    return zori::Fail("--ephemeral and --data cannot go together");
  }
  if (!args.export_file.empty() && (args.ephemeral || args.reset || !args.import_file.empty())) {
    return zori::Fail("--export goes alone: it only reads DIR");
  }
  // Resolved last, so HOME matters only when neither --data nor --ephemeral names a directory. An
  // empty --data counts as not given.
  if (args.data.empty() && !args.ephemeral) {
    ZORI_TRY_ASSIGN(auto dir, DefaultDataDir());
    args.data = dir;
  }
  return line;
}

// Ends the process when the lock cannot be had, so a caller that gets control back holds it.
void LockDataDir(const std::string& dir);

// The --ephemeral directory, removed however the process ends: a return
// from main, a failure at start, or a stop signal (which Serve turns into a
// return).
std::string g_ephemeral_dir;

// An atexit handler takes no arguments, which is why the path lives in a global.
void RemoveEphemeralDir() {
  if (!g_ephemeral_dir.empty()) RemoveTree(g_ephemeral_dir);
}

// Data directory set-up before the server opens it: a throw-away one,
// emptied on request, or filled from an archive.
void PrepareDataDir(Args& args) {
  if (args.ephemeral) {
    // A stop signal before Serve catches them would skip the clean-up:
    // they wait until the server listens.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // The mask applies to this thread and is inherited by threads it starts later. A stop signal
    // sent meanwhile stays pending until the callback given to Serve unblocks it.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    auto dir = MakeEphemeralDir();
    if (!dir) ExitWithError(dir.error().message);
    // From here on the new directory is handled like one given with --data; the global copy is for
    // the exit handler.
    g_ephemeral_dir = args.data = *dir;
    // Registered once the path is known. The global string was constructed earlier than this call,
    // so it is destroyed only after the handler has run.
    std::atexit(RemoveEphemeralDir);
  }
  // The order matters from here: the directory must exist before a lock file can be made in it,
  // and both the reset and the import need the lock.
  if (auto made = zori::MkdirAll(args.data, 0700); !made) ExitWithError(made.error().message);
  LockDataDir(args.data);
  // A throw-away directory is new and has nothing to delete, so --reset neither asks nor deletes
  // there.
  if (args.reset && !args.ephemeral) {
    if (!args.yes) {
      // Piped input is not read as an answer; a script has to say --yes.
      if (!::isatty(STDIN_FILENO)) {
        ExitWithError("--reset deletes all data in " + args.data +
                      "; confirm on a terminal, or add --yes");
      }
      std::fprintf(stderr, "Delete all data in %s? [y/N] ", args.data.c_str());
      std::fflush(stderr);
      char answer[16] = {};
      // fgets keeps the newline, hence "y\n". End of input, an empty line and every other word,
      // "YES" included, count as no.
      if (!std::fgets(answer, sizeof answer, stdin) ||
          (std::string(answer) != "y\n" && std::string(answer) != "Y\n" &&
           std::string(answer) != "yes\n")) {
        ExitWithError("nothing deleted");
      }
    }
    // With --import the old data goes only once the archive has been read
    // whole: the import swaps it out.
    if (args.import_file.empty()) {
      if (auto reset = ResetDataDir(args.data); !reset) ExitWithError(reset.error().message);
      std::fprintf(stderr, "zori-local: deleted all data in %s\n", args.data.c_str());
    }
  }
  if (!args.import_file.empty()) {
    bool replace = args.reset && !args.ephemeral;
    if (auto imported = ImportDataDir(args.import_file, args.data, replace); !imported) {
      ExitWithError(imported.error().message);
    }
    // Reported only after the import has succeeded, because a failed one keeps the old data.
    if (replace) std::fprintf(stderr, "zori-local: deleted all data in %s\n", args.data.c_str());
    std::fprintf(stderr, "zori-local: imported %s into %s\n", args.import_file.c_str(),
                 args.data.c_str());
  }
}

// Where the log goes: a file, standard error, or nowhere (--quiet).
void OpenLog(const Args& args, ServerOptions& options) {
  // A log file gets the request lines even with --quiet; only --quiet without --log-file turns
  // them off.
  options.log_requests = !args.quiet || !args.log_file.empty();
  if (args.log_file.empty()) {
    SetLogDescriptor(args.quiet ? -1 : STDERR_FILENO);
    return;
  }
  // O_APPEND sends every write to the end of the file, so an earlier log is kept and continued.
  // The mode 0600 applies only when the file is created here.
  int fd = ::open(args.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) ExitWithError(zori::OsError("open", args.log_file, errno).message);
  SetLogDescriptor(fd);  // open for the life of the process
}

// Two servers on one data directory would corrupt each other's view; the
// lock dies with the process.
void LockDataDir(const std::string& dir) {
  std::string path = dir + "/lock";
  // What counts is the flock, not the file: a lock file left by an earlier run does not stop a new
  // start. O_CLOEXEC keeps a program executed from this process from inheriting the descriptor and
  // holding the lock on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) ExitWithError(zori::OsError("open", path, errno).message);
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting for the other server to
  // end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ExitWithError("another zori-local is using " + dir);
  }
  // Kept open (and locked) for the life of the process.
}

}  // namespace

// Everything that can be refused without touching data, such as a bad flag, log file or listen
// address, is checked before PrepareDataDir. A mistyped --listen next to --reset therefore deletes
// nothing. After that the platform is opened and migrated, the services are mapped, and Serve runs
// until the server stops.
int main(int argc, char** argv) {
  // Past a file-size limit a write fails with EFBIG, answered as an error,
  // instead of the signal ending the server.
  std::signal(SIGXFSZ, SIG_IGN);
  // A log on a pipe whose reader is gone fails its writes; it does not
  // end the server.
  std::signal(SIGPIPE, SIG_IGN);
  auto line = ParseArgs(argc, argv);
  if (!line) ExitWithError(line.error().message);
  switch (line->action) {
    case CommandLine::Action::kRun:
      break;
    case CommandLine::Action::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case CommandLine::Action::kVersion:
      std::printf("zori-local %s\n", ZORI_VERSION);
      return 0;
    case CommandLine::Action::kUnknownArgument:
      std::fprintf(stderr, "zori-local: unknown argument %s\n%s", line->unknown.c_str(), kUsage);
      return 1;
  }
  Args& args = line->args;
  // Handled before PrepareDataDir, so an export neither takes the lock nor creates the directory,
  // and can run beside a server.
  if (!args.export_file.empty()) {
    if (auto exported = ExportDataDir(args.data, args.export_file); !exported) {
      ExitWithError(exported.error().message);
    }
    std::fprintf(stderr, "zori-local: exported %s to %s\n", args.data.c_str(),
                 args.export_file.c_str());
    return 0;
  }
  ServerOptions options;
  // MiB to bytes: the default of 1024 becomes 1073741824.
  options.body_limit = args.max_body_mb << 20;
  options.body_memory_cap = args.body_memory_mb << 20;
  options.relay_body_limit = args.max_relay_body_mb << 20;
  options.max_client_connections = args.max_client_connections;
  options.min_body_rate = args.min_body_rate;
  options.allowed_hosts = args.allowed_hosts;
  OpenLog(args, options);
  // The result is a copy of the options set so far with host and port added, and it is this copy
  // that Serve gets. An option set on `options` after this line has to be set on `listen` too.
  auto listen = ParseListen(args.listen, options);
  if (!listen) ExitWithError(listen.error().message);

  PrepareDataDir(args);
  // Large request bodies are written here while they arrive, in files
  // without a name that vanish with the request.
  options.spool_dir = args.data + "/tmp";
  // Made only now because a reset removes tmp/, and an import without --reset wants a directory
  // that is empty but for its lock.
  if (auto made = zori::MkdirAll(options.spool_dir, 0700); !made) {
    ExitWithError(made.error().message);
  }
  // Declared before the router and the dashboard, so it is destroyed after them; both are
  // registered with it below.
  auto platform = Platform::Open(args.data);
  if (!platform) ExitWithError(platform.error().message);

  (*platform)->set_kv_value_limit(args.max_kv_value_mb << 20);
  Router router;
  RegisterAll(router, **platform);
  zori::local::dashboard::Dashboard dashboard;
  zori::local::dashboard::RegisterDashboard(router, **platform, dashboard);
  // Has to come before the services are added, since that step queries the projects table.
  if (auto migrated = (*platform)->Migrate(); !migrated) ExitWithError(migrated.error().message);
  if (auto swept = files::RemoveLeftovers(**platform); !swept) ExitWithError(swept.error().message);
  (*platform)->tunnels().set_answer_limit(args.max_relay_answer_mb << 20);
  // The map must not change once the server runs, so all flags are resolved here. One that names
  // an unknown project ends the start instead of being dropped.
  for (const ServiceFlag& service : args.services) {
    auto added = (*platform)->services().Add((*platform)->db(), service);
    if (!added) ExitWithError(added.error().message);
  }
  // Both hooks capture the local platform by reference, which holds because Serve returns before
  // main's locals are destroyed.
  router.SetAuthenticator([&](const Call& call) { return (*platform)->Authenticate(call); });
  router.SetHeaderCheck([&](const Call& call) { return (*platform)->CheckSignedHeaders(call); });

  // The spool directory was not known when `listen` was copied from the options, so it is carried
  // over by hand.
  listen->spool_dir = options.spool_dir;
  // The cron runner ticks from here on; it stops once the server has.
  (*platform)->StartBackground();
  // Control stays in Serve until the server ends. The callback receives the URL actually bound, so
  // with port 0 the line printed shows the port that was picked.
  auto served = Serve(router, (*platform)->tunnels(), *listen, [&](const std::string& url) {
    // The address is known only once the server is bound, so the dashboard is told here, before
    // its own address is printed.
    dashboard.SetListenUrl(url);
    std::printf("zori-local listening on %s\n", url.c_str());
    std::printf("Dashboard: %s\n", dashboard.Address().c_str());
    // Standard output is buffered in blocks when it is not a terminal; without the flush a program
    // reading the address from a pipe would go on waiting.
    std::fflush(stdout);
    std::fprintf(stderr, "zori-local: data in %s%s\n", args.data.c_str(),
                 args.ephemeral ? " (removed at exit)" : "");
    // Stop signals held back during start-up reach the server now.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Without --ephemeral the two signals were not blocked by PrepareDataDir, and this call then
    // normally changes nothing.
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    for (const ServiceFlag& service : args.services) {
      std::fprintf(stderr, "zori-local: service %s runs at %s%s\n", service.Label().c_str(),
                   service.address.Text().c_str(),
                   service.project.empty() ? " (for the administrator's projects)" : "");
    }
  });
  (*platform)->StopBackground();
  // Checked only after the background work has stopped, because ExitWithError does not return.
  if (!served) ExitWithError(served.error().message);
  std::fprintf(stderr, "zori-local: stopped\n");
  // Serve's value becomes the exit status. The throw-away directory is removed after this return,
  // when the platform and the other locals are already gone.
  return *served;
}
