// zori-local's life around serving: --version, --ephemeral, --reset,
// --export and --import, and the log it writes with --log-file.

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "client/http.h"
#include "local/local_platform.h"
#include "support/fake_platform.h"
#include "support/tar_fixture.h"
#include "support/wait.h"

namespace zori::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives 0 when the file cannot be read by `stat`, which matches none of the modes expected below,
// so an absent file fails the comparison.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Lists one level, directories included, and sorts because the iteration order is unspecified. A
// directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LifecycleTest : public LocalTest {
 protected:
  // zori-local run to its end, with standard input not a terminal.
  RunResult Local(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
    RunOptions options;
    options.program = ZORI_LOCAL_BINARY;
    options.env = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}};
    // Applied after the defaults, so a caller's entry replaces HOME or PATH.
    for (const auto& [k, v] : env) options.env[k] = v;
    // Many callers expect a refusal. The limit is there for a server that starts serving instead
    // and would not end by itself.
    options.timeout = 20s;
    return RunProcess(args, options);
  }

  // Some state of every kind, as zori sees it.
  void Populate() {
    Register("alice");
    // Selected before anything is stored, so that the key, the table and the file belong to
    // `demo`.
    Ok({"project", "create", "demo", "--use"});
    Ok({"kv", "set", "greeting", "hello"});
    Ok({"db", "execute", "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept')"});
    WriteTextFile(home_ / "a.txt", "file body\n");
    Ok({"file", "upload", home_ / "a.txt", "docs/a.txt"});
  }

  // Reads through alice's saved credentials, so it passes only if her account and project came
  // through along with the key, the table and the file.
  void ExpectPopulated() {
    EXPECT_EQ(Zori({"kv", "get", "greeting"}).out, "hello\n");
    EXPECT_EQ(Zori({"db", "query", "SELECT body FROM notes"}).out, "BODY\n----\nkept\n");
    EXPECT_EQ(Zori({"file", "cat", "docs/a.txt"}).out, "file body\n");
  }
};

TEST_F(LifecycleTest, VersionIsTheClientsVersion) {
  RunResult r = Local({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("zori-local ") + ZORI_VERSION + "\n");
}

TEST_F(LifecycleTest, EphemeralDataIsGoneAfterAStopSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    RunOptions options;
    options.program = ZORI_LOCAL_BINARY;
    // TMPDIR is an empty directory of this round's own, so whatever appears in it was made by this
    // server, and its removal can be checked.
    options.env = {{"HOME", home_.path()}, {"TMPDIR", tmp.path()}};
    BackgroundProcess server({"--listen", "127.0.0.1:0", "--ephemeral", "--quiet"}, options);
    ASSERT_TRUE(server.WaitForOut("zori-local listening on ", 10s)) << server.err();
    std::vector<std::string> made = Names(tmp.path());
    // Fatal on a wrong count, because `made[0]` is used next.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].starts_with("zori-local-")) << made[0];
    EXPECT_EQ(ModeOf(tmp / made[0]), 0700u);
    EXPECT_TRUE(fs::exists(tmp / (made[0] + "/platform.db")));
    server.Signal(sig);
    // Waiting for the exit comes before looking at the directory, since the server may still be
    // deleting until then.
    EXPECT_EQ(server.Wait(10s), 0) << server.err();
    EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{});
  }
  RunResult both = Local({"--ephemeral", "--data", home_ / "d"});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err, "zori-local: --ephemeral and --data cannot go together\n");
}

TEST_F(LifecycleTest, ResetNeedsConfirmationAndDeletesOnlyWhatItOwns) {
  Populate();
  // `--yes` is already given, so the running server is the only thing left to stop this reset.
  std::vector<std::string> args{"--listen",   "127.0.0.1:0", "--data",
                                data_.path(), "--reset",     "--yes"};
  // A running server's data is not wiped under it.
  RunResult busy = Local(args);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("another zori-local is using"), std::string::npos) << busy.err;
  ASSERT_EQ(server_->Stop(), 0);

  WriteTextFile(data_ / "notes.txt", "mine\n");
  // Standard input is not a terminal and `--yes` is absent, so there is nobody to ask, and the
  // reset must be refused instead of assumed.
  RunResult unconfirmed = Local({"--listen", "127.0.0.1:0", "--data", data_.path(), "--reset"});
  EXPECT_EQ(unconfirmed.status, 1);
  EXPECT_EQ(unconfirmed.err, "zori-local: --reset deletes all data in " + data_.path() +
                                 "; confirm on a terminal, or add --yes\n");
  EXPECT_TRUE(fs::exists(data_ / "projects"));

  // The same process deletes the data and goes on to serve. It takes the place of the stopped
  // server in `server_`.
  server_ = std::make_unique<LocalServer>(data_.path(), "127.0.0.1:0",
                                          std::vector<std::string>{"--reset", "--yes"});
  ASSERT_TRUE(server_->ok()) << server_->process().err();
  EXPECT_NE(server_->process().err().find("zori-local: deleted all data in " + data_.path()),
            std::string::npos);
  // Alice is gone with everything else; the file that was not ours stays.
  RunResult whoami = Zori({"auth", "whoami"});
  EXPECT_EQ(whoami.status, 1);
  EXPECT_EQ(ReadTextFile(data_ / "notes.txt"), "mine\n");
  // Registering alice had filled the outbox with mail. Nobody has registered since the reset, so
  // nothing should have made it again.
  EXPECT_FALSE(fs::exists(data_ / "outbox"));
}

// zori-local --reset on a terminal: the answer typed decides. What it
// printed up to its end (or up to its listening line, when it serves).
struct TerminalRun {
  std::string screen;
  // Empty when the program did not end by a normal exit, which compares unequal to any expected
  // status.
  std::optional<int> status;
};

// Runs the program on a pseudo-terminal, collects what it prints, and types `answer` once when the
// question appears. A refused reset ends by itself, while a confirmed one goes on to serve and has
// to be stopped here.
TerminalRun ResetOnATerminal(const std::string& data, const std::string& home,
                             const std::string& answer) {
  int master = -1, slave = -1;
  EXPECT_TRUE(OpenRawTerminal(master, slave));
  RunOptions options;
  options.program = ZORI_LOCAL_BINARY;
  options.env = {{"HOME", home}};
  // The child gets the slave side as input, output and error, so it finds a terminal and all its
  // text arrives at `master`. The parent's own copy is closed right after, because the end of the
  // child is only seen on `master` once nobody holds the slave open.
  pid_t pid = SpawnChild({"--listen", "127.0.0.1:0", "--data", data, "--reset"}, options, slave,
                         slave, slave);
  ::close(slave);
  TerminalRun run;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool answered = false;
  while (std::chrono::steady_clock::now() < deadline &&
         run.screen.find("listening on") == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    // Waits in steps of 100 ms so that the deadline is looked at again even when nothing is
    // printed.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the program ended and closed the terminal
    run.screen.append(buffer, static_cast<size_t>(n));
    // Searches all the text so far, because the question may arrive split over two reads. It then
    // stays in `screen`, so `answered` keeps the reply from being typed again.
    if (!answered && run.screen.find("[y/N] ") != std::string::npos) {
      EXPECT_EQ(::write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
      answered = true;
    }
  }
  if (run.screen.find("listening on") != std::string::npos) ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  ::close(master);
  return run;
}

TEST_F(LifecycleTest, ResetAsksOnATerminal) {
  Register("alice");
  // The data must be free first: a reset is refused while a server is using it.
  ASSERT_EQ(server_->Stop(), 0);
  std::string question = "Delete all data in " + data_.path() + "? [y/N] ";
  TerminalRun no = ResetOnATerminal(data_.path(), home_.path(), "n\n");
  // The question has to be the very first output, before any word of deletion.
  EXPECT_TRUE(no.screen.starts_with(question)) << no.screen;
  EXPECT_NE(no.screen.find("zori-local: nothing deleted"), std::string::npos) << no.screen;
  EXPECT_EQ(no.status, 1);
  EXPECT_TRUE(fs::exists(data_ / "platform.db"));

  // The same directory again, which the refused run must have left as it was.
  TerminalRun yes = ResetOnATerminal(data_.path(), home_.path(), "y\n");
  EXPECT_TRUE(yes.screen.starts_with(question)) << yes.screen;
  EXPECT_NE(yes.screen.find("deleted all data in"), std::string::npos) << yes.screen;
  EXPECT_EQ(yes.status, 0) << yes.screen;
  EXPECT_FALSE(fs::exists(data_ / "outbox"));
}

TEST_F(LifecycleTest, AnExportTakenWhileServingImportsIntoAFreshDirectory) {
  Populate();
  TempDir out;
  std::string archive = out / "state.tar";
  // Runs beside the serving process on the same data, where `--reset` and `--import` are refused.
  RunResult exported = Local({"--data", data_.path(), "--export", archive});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(ModeOf(archive), 0600u);
  // Nothing temporary is left beside the archive.
  EXPECT_EQ(Names(out.path()), std::vector<std::string>{"state.tar"});

  // --import takes only an empty directory that no server uses.
  RunResult busy = Local({"--listen", "127.0.0.1:0", "--data", data_.path(), "--import", archive});
  // The archive is a good one, so this refusal is about the server in use, and the next one about
  // the file in the directory.
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("another zori-local is using"), std::string::npos) << busy.err;
  TempDir full;
  WriteTextFile(full / "something", "x");
  RunResult not_empty =
      Local({"--listen", "127.0.0.1:0", "--data", full.path(), "--import", archive});
  EXPECT_EQ(not_empty.status, 1);
  EXPECT_NE(not_empty.err.find(full.path() + " is not empty; add --reset"), std::string::npos)
      << not_empty.err;

  // The profile keeps the server's address: the new servers take its port.
  std::string listen = "127.0.0.1:" + server_->port();
  // The address was noted before this stop. Each later server in the test listens on it, so each
  // must have stopped before the next one starts.
  ASSERT_EQ(server_->Stop(), 0);
  // A stopped server's data exports the same way.
  RunResult again = Local({"--data", data_.path(), "--export", out / "stopped.tar"});
  EXPECT_EQ(again.status, 0) << again.err;

  TempDir fresh;
  server_ = std::make_unique<LocalServer>(fresh.path(), listen,
                                          std::vector<std::string>{"--import", archive});
  ASSERT_TRUE(server_->ok()) << server_->process().err();
  // Alice never registered with this server, so her credentials work only because the archive
  // brought her account along.
  ExpectPopulated();
  ASSERT_EQ(server_->Stop(), 0);

  // --reset makes room for an import over existing data (an import
  // refuses any directory that is not empty).
  server_ = std::make_unique<LocalServer>(
      data_.path(), listen,
      std::vector<std::string>{"--reset", "--yes", "--import", out / "stopped.tar"});
  ASSERT_TRUE(server_->ok()) << server_->process().err();
  ExpectPopulated();
}

TEST_F(LifecycleTest, AnImportThatFailsOverExistingDataDeletesNothing) {
  Populate();
  std::string listen = "127.0.0.1:" + server_->port();
  TempDir out;
  ASSERT_EQ(Local({"--data", data_.path(), "--export", out / "whole.tar"}).status, 0);
  ASSERT_EQ(server_->Stop(), 0);
  // Written after the export, so the archive does not hold it, and only leaving it alone can keep
  // it.
  WriteTextFile(data_ / "notes.txt", "mine\n");
  std::string whole = ReadTextFile(out / "whole.tar");
  std::vector<std::string> before = Names(data_.path());
  struct Case {
    const char* name;
    std::string archive;
    std::string says;
  };
  // The first archive fails because half of it is missing. The second is complete, with its marker
  // and database, and fails only because its `notes.txt` would land on the user's file.
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), "the archive is cut short"},
      // Checked before the old data is moved aside, too.
      {"a name that is not ours in the way",
       RawTarMember("zori-local-export.json", '0', "{\"format\":1}\n") +
           RawTarMember("platform.db", '0', "") + RawTarMember("notes.txt", '0', "theirs") +
           TarEnd(),
       data_.path() + "/notes.txt is in the way of the import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTextFile(out / "bad.tar", c.archive);
    RunResult r = Local({"--listen", "127.0.0.1:0", "--data", data_.path(), "--reset", "--yes",
                         "--import", out / "bad.tar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // A reset that goes ahead reports what it deleted, so the word must not appear when the import
    // fails.
    EXPECT_EQ(r.err.find("deleted"), std::string::npos) << r.err;
    // Old data moved aside and not put back, or a leftover working directory, would change this
    // list. The contents of `notes.txt` are read as well, because names alone would not show it
    // overwritten with `theirs`.
    EXPECT_EQ(Names(data_.path()), before);
    EXPECT_EQ(ReadTextFile(data_ / "notes.txt"), "mine\n");
  }
  // Started without `--reset` or `--import`, so what it serves is the old data itself.
  server_ = std::make_unique<LocalServer>(data_.path(), listen);
  ASSERT_TRUE(server_->ok()) << server_->process().err();
  ExpectPopulated();
}

TEST_F(LifecycleTest, AHostileArchiveIsRefusedWhole) {
  // The data directory lies one level down, so `../escaped` would land in `parent`, where the
  // listing below would show it.
  TempDir parent;
  fs::create_directory(parent / "data");
  // Put first in every archive but the last, so that those are refused for their path or link and
  // not for lacking the marker.
  std::string marker = RawTarMember("zori-local-export.json", '0', "{\"format\":1}\n");
  struct Case {
    const char* name;
    std::string archive;
  };
  const Case cases[] = {
      {"parent path", marker + RawTarMember("platform.db", '0', "") +
                          RawTarMember("../escaped", '0', "x") + TarEnd()},
      {"absolute path", marker + RawTarMember("/tmp/escaped-zori", '0', "x") + TarEnd()},
      {"link", marker + RawTarMember("projects", '2', "", "/") + TarEnd()},
      {"no marker", RawTarMember("platform.db", '0', "") + TarEnd()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTextFile(parent / "hostile.tar", c.archive);
    RunResult r = Local(
        {"--listen", "127.0.0.1:0", "--data", parent / "data", "--import", parent / "hostile.tar"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("zori-local: ")) << r.err;
    // In the first case `platform.db` comes before the bad member, yet it must not be there
    // either. Only the lock file may remain.
    EXPECT_EQ(Names(parent / "data"), std::vector<std::string>{"lock"});
    EXPECT_EQ(Names(parent.path()), (std::vector<std::string>{"data", "hostile.tar"}));
  }
  EXPECT_FALSE(fs::exists("/tmp/escaped-zori"));
}

TEST_F(LifecycleTest, TheLogFileNamesEachRequestAndTunnelEventWithoutSecrets) {
  TempDir logs;
  std::string log = logs / "zori-local.log";
  // The fixture's server runs without a log file, so it is replaced before alice registers, and
  // her requests are logged from the first one.
  ASSERT_EQ(server_->Stop(), 0);
  server_ = std::make_unique<LocalServer>(data_.path(), "127.0.0.1:0",
                                          std::vector<std::string>{"--log-file", log});
  ASSERT_TRUE(server_->ok()) << server_->process().err();
  Register("alice");
  Ok({"project", "create", "demo", "--use"});
  std::string project = CredsField("active_project_id");
  Ok({"kv", "set", "k", "v"});
  Ok({"db", "execute", "CREATE TABLE t (x)"});  // runs on a worker thread
  // Sent without credentials, so the log has `-` in place of a user. One parameter is secret and
  // the other is not, to show that only the secret is hidden.
  EXPECT_EQ(Unsigned("GET", "/health?token=sekrit&page=2").status, 200);
  FakePlatform service;
  Ok({"tunnel", "create", "web", "--address", "127.0.0.1:" + std::to_string(service.port())});
  {
    BackgroundProcess connector({"tunnel", "connect", "--tunnel", "web"}, ZoriOptions());
    ASSERT_TRUE(connector.WaitForOut("[web] Connected", 10s)) << connector.err();
    // Ended on purpose, since the detach event is logged only once the connection is gone.
    connector.Signal(SIGTERM);
    connector.Wait(10s);
  }
  // The server notices the connector's end on its own time.
  std::string text;
  // The result is not checked here: if the event never comes, the search for it further down fails
  // and prints the whole log.
  WaitUntil(
      [&] {
        text = ReadTextFile(log);
        return text.find(" tunnel-detach ") != std::string::npos;
      },
      10s, 50ms);
  EXPECT_EQ(ModeOf(log), 0600u);
  // Time, user or `-`, method, path with query, status and duration. The path may hold no blank,
  // so the fields stay separable.
  std::regex request_line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (alice|-) [A-Z]+ /[^ ]* \d{3} \d+ms)");
  std::regex event_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z alice tunnel-[a-z]+ .*)");
  std::istringstream lines(text);
  int requests = 0;
  for (std::string line; std::getline(lines, line);) {
    bool request = std::regex_match(line, request_line);
    requests += request;
    // Each line must fit one of the two shapes in full, so lines run together by requests on
    // different threads would fail too.
    EXPECT_TRUE(request || std::regex_match(line, event_line)) << line;
    size_t signature = line.find("signature=");
    if (signature != std::string::npos) {
      // `signature=` has 10 characters and `REDACTED` has 8, hence the 18.
      EXPECT_EQ(line.substr(signature, 18), "signature=REDACTED") << line;
    }
  }
  // A floor and not an exact count. It also keeps the loop above from passing on an empty log.
  EXPECT_GE(requests, 6) << text;
  // Searches the whole text, so the secret may not turn up in an event line either.
  EXPECT_EQ(text.find("sekrit"), std::string::npos) << text;
  EXPECT_NE(text.find(" alice PUT /projects/" + project + "/kv/k 200 "), std::string::npos) << text;
  EXPECT_NE(text.find(" alice POST /projects/" + project + "/db/execute 200 "), std::string::npos)
      << text;
  EXPECT_NE(text.find(" - GET /health?token=REDACTED&page=2 200 "), std::string::npos) << text;
  EXPECT_NE(text.find(" alice GET /projects/" + project + "/tunnels/web/ws?"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" alice tunnel-attach " + project + "/web from 127.0.0.1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" alice tunnel-detach " + project + "/web"), std::string::npos) << text;
  // With a log file, standard error keeps only the server's own notes.
  EXPECT_EQ(server_->process().err().find(" 200 "), std::string::npos) << server_->process().err();
}

}  // namespace
}  // namespace zori::testing
