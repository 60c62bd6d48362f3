// zori-local: the platform API on this machine, for one developer.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/os.h"
#include "local/api/file_store.h"
#include "local/api/groups.h"
#include "local/local_services.h"
#include "local/platform.h"
#include "local/router.h"
#include "local/server.h"

namespace {

using namespace zori::local;

constexpr const char* kUsage =
    "Usage: zori-local [--listen HOST:PORT] [--data DIR]\n"
    "\n"
    "Serves the platform API on this machine, so that zori works without a hosted\n"
    "platform. State lives in DIR/platform.db; each project's SQL database is its\n"
    "own file under DIR/projects. Cron jobs fire on their schedule (UTC), and\n"
    "domain mappings are served at http://SUBDOMAIN.localhost:PORT/.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:9555; port 0\n"
    "                      picks a free one); the bound address is printed\n"
    "  --data DIR          data directory (default $XDG_DATA_HOME/zori-local or\n"
    "                      ~/.local/share/zori-local), created with mode 0700\n"
    "  --max-body-mb N     largest request body accepted, in MiB (default 1024);\n"
    "                      requests without a signature take 64 KiB at most\n"
    "  --max-relay-answer-mb N\n"
    "                      largest answer body a tunnel's connector may send, in\n"
    "                      MiB (default 64)\n"
    "  --body-memory-mb N  request bodies held in memory at once, in MiB, all\n"
    "                      together (default 256); beyond it requests get 503.\n"
    "                      Bodies over 1 MiB go to a temporary file instead\n"
    "  --allow-host NAME   also answer requests whose Host is NAME (repeatable);\n"
    "                      the listen address, localhost, 127.0.0.1, [::1] and\n"
    "                      *.localhost are always answered, other names get 421\n"
    "  --service NAME=HOST:PORT\n"
    "                      the service NAME, in any project, runs at HOST:PORT on\n"
    "                      this machine (repeatable): its cron jobs call it there\n"
    "                      and its domains are served from it. A connected tunnel\n"
    "                      named like a service stands for it in its project\n"
    "  --quiet             do not log one line per request on standard error\n"
    "  -h, --help          show this help\n";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "zori-local: %s\n", message.c_str());
  std::exit(1);
}

std::string DefaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::string(xdg) + "/zori-local";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) Fail("HOME is not set; give the data directory with --data DIR");
  return std::string(home) + "/.local/share/zori-local";
}

struct Args {
  std::string listen = "127.0.0.1:9555";
  std::string data;
  uint64_t max_body_mb = 1024;
  uint64_t max_relay_answer_mb = zori::local::kDefaultRelayAnswerLimit >> 20;
  uint64_t body_memory_mb = 256;
  std::vector<std::string> allowed_hosts;
  std::vector<std::pair<std::string, ServiceAddress>> services;
  bool quiet = false;
};

// A size in MiB, from 1 to `most`.
uint64_t MiBFlag(const std::string& flag, const std::string& n, uint64_t most) {
  char* end = nullptr;
  uint64_t value = std::strtoull(n.c_str(), &end, 10);
  if (n.empty() || *end || value == 0 || value > most) Fail("invalid " + flag + " " + n);
  return value;
}

Args ParseArgs(int argc, char** argv) {
  Args args;
  std::vector<std::string> words(argv + 1, argv + argc);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    std::string value;
    bool has_value = false;
    if (size_t eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      value = word.substr(eq + 1);
      word = word.substr(0, eq);
      has_value = true;
    }
    auto take = [&]() -> std::string {
      if (has_value) return value;
      if (i + 1 >= words.size()) Fail("flag needs an argument: " + word);
      return words[++i];
    };
    if (word == "-h" || word == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (word == "--listen") {
      args.listen = take();
    } else if (word == "--data") {
      args.data = take();
    } else if (word == "--max-body-mb") {
      args.max_body_mb = MiBFlag(word, take(), 1u << 20);
    } else if (word == "--max-relay-answer-mb") {
      args.max_relay_answer_mb = MiBFlag(word, take(), 1u << 12);
    } else if (word == "--body-memory-mb") {
      args.body_memory_mb = MiBFlag(word, take(), 1u << 20);
    } else if (word == "--allow-host") {
      std::string name = take();
      if (name.empty() || name.find_first_of(" \t\r\n/") != std::string::npos) {
        Fail("invalid --allow-host " + name + " (want a host name, without a port)");
      }
      args.allowed_hosts.push_back(name);
    } else if (word == "--service") {
      auto service = ParseServiceFlag(take());
      if (!service) Fail(service.error().message);
      for (const auto& [name, address] : args.services) {
        if (name == service->first) Fail("--service " + name + " is given twice");
      }
      args.services.push_back(std::move(*service));
    } else if (word == "--quiet") {
      args.quiet = true;
    } else {
      std::fprintf(stderr, "zori-local: unknown argument %s\n%s", word.c_str(), kUsage);
      std::exit(1);
    }
  }
  if (args.data.empty()) args.data = DefaultDataDir();
  return args;
}

// Two servers on one data directory would corrupt each other's view; the
// lock dies with the process.
void LockDataDir(const std::string& dir) {
  std::string path = dir + "/lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Fail(zori::OsError("open", path, errno).message);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Fail("another zori-local is using " + dir);
  }
  // Kept open (and locked) for the life of the process.
}

}  // namespace

int main(int argc, char** argv) {
  // Past a file-size limit a write fails with EFBIG, answered as an error,
  // instead of the signal ending the server.
  std::signal(SIGXFSZ, SIG_IGN);
  Args args = ParseArgs(argc, argv);
  ServerOptions options;
  options.body_limit = args.max_body_mb << 20;
  options.body_memory_cap = args.body_memory_mb << 20;
  options.allowed_hosts = args.allowed_hosts;
  options.log_requests = !args.quiet;
  auto listen = ParseListen(args.listen, options);
  if (!listen) Fail(listen.error().message);

  if (auto made = zori::MkdirAll(args.data, 0700); !made) Fail(made.error().message);
  LockDataDir(args.data);
  // Large request bodies are written here while they arrive, in files
  // without a name that vanish with the request.
  options.spool_dir = args.data + "/tmp";
  if (auto made = zori::MkdirAll(options.spool_dir, 0700); !made) Fail(made.error().message);
  auto platform = Platform::Open(args.data);
  if (!platform) Fail(platform.error().message);

  Router router;
  RegisterAll(router, **platform);
  if (auto migrated = (*platform)->Migrate(); !migrated) Fail(migrated.error().message);
  if (auto swept = files::RemoveLeftovers(**platform); !swept) Fail(swept.error().message);
  (*platform)->tunnels().set_answer_limit(args.max_relay_answer_mb << 20);
  for (const auto& [name, address] : args.services) (*platform)->services().Add(name, address);
  router.SetAuthenticator([&](const Call& call) { return (*platform)->Authenticate(call); });
  router.SetHeaderCheck([&](const Call& call) { return (*platform)->CheckSignedHeaders(call); });

  listen->spool_dir = options.spool_dir;
  // The cron runner ticks from here on; it stops once the server has.
  (*platform)->StartBackground();
  auto served = Serve(router, (*platform)->tunnels(), *listen, [&](const std::string& url) {
    std::printf("zori-local listening on %s\n", url.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "zori-local: data in %s\n", args.data.c_str());
    for (const auto& [name, address] : args.services) {
      std::fprintf(stderr, "zori-local: service %s runs at %s\n", name.c_str(),
                   address.Text().c_str());
    }
  });
  (*platform)->StopBackground();
  if (!served) Fail(served.error().message);
  std::fprintf(stderr, "zori-local: stopped\n");
  return *served;
}
