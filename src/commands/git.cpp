#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "base/atomic_file.h"
#include "base/os.h"
#include "client/credentials.h"
#include "client/http.h"
#include "client/keys.h"
#include "commands/common.h"
#include "commands/man_sections.h"
#include "commands/openssh_key.h"
#include "commands/register.h"

// POSIX leaves this declaration to the program. RunProgram passes it on so that git sees our whole
// environment, PATH and HOME included.
extern char** environ;

namespace zori::commands {
namespace {

constexpr const char* kSshPort = "2222";

// One identity for every profile, next to the profiles directory.
std::string IdentityPath() { return JoinPath(client::ProfileDir(), "../id_zodador"); }

// An empty base URL, one that does not parse and one without a host all end at the built-in host,
// so callers have no error to handle.
std::string sshHost(const std::string& base_url) {
  if (!base_url.empty()) {
    if (auto url = client::ParseUrl(base_url); url && !url->host.empty()) return url->host;
  }
  return ZORI_PUBLIC_HOST;
}

// Relies on Die not returning: the dereference is valid only when creds holds a value.
client::Credentials LoadOrDie() {
  auto creds = client::LoadCredentials();
  if (!creds) Die("error: no credentials found — " + creds.error().message);
  return std::move(*creds);
}

// git hands core.sshCommand to the shell, so a path with blanks or shell
// characters (a HOME with a blank in it) must arrive as one quoted word.
std::string ShellWord(const std::string& text) {
  // Empty text starts as not plain and comes out as '', since an unquoted empty word would vanish
  // in the shell.
  bool plain = !text.empty();
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-';
    if (!ok) plain = false;
  }
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so close them, add an escaped quote and open
      // them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs a program found through PATH with our standard streams and returns
// its exit status; -1 when it could not be started or did not exit.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> c_argv;
  // The pointers borrow from argv, which outlives the call; the cast only satisfies the C
  // signature.
  for (const std::string& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  // Text still in our buffer would otherwise appear after the child's output.
  FlushOut();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, c_argv[0], nullptr, nullptr, c_argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait while the child is still running, so only EINTR tries again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RunGitConfig(cli::Command&, const cli::Args&) {
  client::Credentials creds = LoadOrDie();
  if (creds.PrivateKey.empty()) Die("error: no private key in credentials");
  auto key = client::ParsePrivateKeyPEM(creds.PrivateKey);
  if (!key) Die("error: failed to parse private key: " + key.error().message);
  std::string identity = MarshalOpenSSHPrivateKey(*key, "zodador");

  std::string path = IdentityPath();
  std::string dir = path.substr(0, path.find_last_of('/'));
  // Die does not come back, so the key text has to be wiped before it is called.
  if (auto made = MkdirAll(dir, 0700); !made) {
    WipeString(identity);
    Die("error: failed to create directory: " + made.error().message);
  }
  // Mode 0600 matters beyond privacy: ssh refuses a private key that others can read.
  auto written = WriteFileAtomic(path, identity, 0600);
  // Wiped before the result is looked at, so success and failure both pass through here.
  WipeString(identity);
  if (!written) Die("error: failed to write identity file: " + written.error().message);

  std::string host = sshHost(creds.BaseURL);
  Println("Identity file saved to: " + path);
  Println("");
  Println("Add the following to your ~/.ssh/config:");
  Println("");
  Println("Host " + host + "-git");
  Println("  HostName " + host);
  Println(std::string("  Port ") + kSshPort);
  Println("  User git");
  Println("  IdentityFile " + path);
  Println("");
  Println("Clone a project:");
  Println("  git clone ssh://git@" + host + ":" + kSshPort + "/<project-slug>.git");
  Println("");
  Println("Or with the CLI:");
  Println("  zori git clone <project-slug>");
}

void RunGitClone(cli::Command&, const cli::Args& args) {
  client::Credentials creds = LoadOrDie();
  // For my-project this ends in :2222/my-project.git.
  std::string url = "ssh://git@" + sshHost(creds.BaseURL) + ":" + kSshPort + "/" + args[0] + ".git";
  std::string identity = IdentityPath();
  std::vector<std::string> argv{"git", "clone"};
  struct stat st {};
  if (::stat(identity.c_str(), &st) == 0) {
    argv.push_back("-c");
    // Given after "clone", -c also stores the setting in the new repository, so later fetches and
    // pushes use the same key. With accept-new, ssh records an unknown host's key without asking
    // but still refuses a changed one.
    argv.push_back("core.sshCommand=ssh -i " + ShellWord(identity) +
                   " -o StrictHostKeyChecking=accept-new");
  }
  argv.push_back(url);
  // git speaks for itself on failure; we only pass its verdict on.
  if (RunProgram(argv) != 0) Exit(1);
}

}  // namespace

void RegisterGit(cli::Command& root) {
  cli::Command& group =
      root.Add({.use = "git", .short_help = "Git SSH access for project repositories"});
  group.Add(
      {.use = "config",
       .short_help = "Save SSH identity file and print SSH config block",
       .long_help = "Converts your zodador Ed25519 private key to OpenSSH format, saves it to\n"
                    "~/.zori/id_zodador, and prints the SSH config block to add to ~/.ssh/config.\n"
                    "\n"
                    "After running this command once, you can clone any project with:\n"
                    "  git clone ssh://git@<host>:2222/<project-slug>.git"},
      RunGitConfig);
  group.Add({.use = "clone <project-slug>",
             .short_help = "Clone a project repository via SSH",
             .args = cli::ExactArgs(1)},
            RunGitClone);

  group.SetManSections([] {
    return GroupManSections(
        {{"Save the SSH identity and print the block for ~/.ssh/config:", "zori git config"},
         {"Clone a project's repository:", "zori git clone my-project"}});
  });
}

}  // namespace zori::commands
