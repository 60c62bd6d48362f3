#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/os.h"
#include "base/unique_fd.h"
#include "client/credentials.h"
#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"
#include "commands/registry.h"
#include "commands/transfer.h"

extern char** environ;

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

constexpr const char* kDefaultRegistryHost = ZORI_PUBLIC_HOST;

std::string RegistryPath(const std::string& project, std::string_view tail) {
  return "/projects/" + project + "/registry" + std::string(tail);
}

// The registry lives next to the API of the active profile.
std::string RegistryHost() {
  auto creds = client::LoadCredentials();
  return RegistryHostFor(creds ? creds->BaseURL : "");
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

Expected<int> WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait for docker: " + ErrnoText(errno));
  }
  return status;
}

// The first file called docker in the directories of PATH (unset, the
// system's own; an empty entry, the working directory). A directory of that
// name is passed over; anything else is the docker, and when it cannot be
// run the login fails: going on down the path would hand the token to a
// program the user did not mean to run.
std::optional<std::string> FindDocker() {
  const char* env = std::getenv("PATH");
  std::string_view rest = env ? env : "/bin:/usr/bin";
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/docker";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Runs `docker login` with the token on its standard input. The token never
// goes on a command line, where other users of the machine could read it;
// Docker's own output reaches the terminal unchanged.
Expected<void> DockerLogin(const std::string& host, const std::string& username,
                           const std::string& token) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, read_end.get(), STDIN_FILENO);
  std::string prog = "docker";
  std::string login = "login", user_flag = "-u", stdin_flag = "--password-stdin";
  std::string host_arg = host, user_arg = username;
  char* argv[] = {prog.data(),     login.data(),      host_arg.data(), user_flag.data(),
                  user_arg.data(), stdin_flag.data(), nullptr};
  std::optional<std::string> docker = FindDocker();
  if (!docker) return Fail("docker: executable file not found in PATH");
  FlushOut();
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, docker->c_str(), &spawn.actions, nullptr, argv, environ);
  if (err != 0) return Fail("cannot run " + *docker + ": " + ErrnoText(err));
  read_end.Reset();

  // Docker may quit without reading all of the token, or any of it; that
  // must not kill us, and then its exit status decides.
  ::signal(SIGPIPE, SIG_IGN);
  bool written = WriteAll(write_end.get(), token);
  int write_errno = errno;
  write_end.Reset();

  ZORI_TRY_ASSIGN(auto status, WaitFor(pid));
  if (WIFSIGNALED(status)) {
    return Fail("docker was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  if (WEXITSTATUS(status) != 0) return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  if (!written && write_errno != EPIPE) {
    return Fail("write token to docker: " + ErrnoText(write_errno));
  }
  return {};
}

// The upload body for a tar file: regular files stream from disk (hashed,
// then sent), so an image of any size costs no memory; a pipe such as
// <(docker save ...) can be read only once, so it is taken into memory.
client::RequestBody TarBody(const std::string& path) {
  constexpr const char* kType = "application/octet-stream";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Die(OsError("open", path, errno).message);
  if (S_ISREG(st.st_mode)) return client::RequestBody::File(path, kType);
  return client::RequestBody::Raw(OrDie(ReadFile(path)), kType);
}

void RunRegistryList(cli::Command&, const cli::Args&) {
  std::string project = RequireProject();
  auto response = OrDie(client::Request("GET", RegistryPath(project, "/images")));
  std::string body = OrDie(client::CheckResponse(response));
  // A list that does not parse shows as "(no results)", like an empty one.
  output::PrintTable(output::ParseJSONArray(body),
                     {"id", "name", "tag", "size_bytes", "pushed_at"});
}

void RunRegistryLogin(cli::Command&, const cli::Args&) {
  auto response = client::Request("POST", "/auth/registry-token");
  if (!response) Die("request failed: " + response.error().message);
  std::string body = OrDie(client::CheckResponse(*response));
  std::optional<Error> parse_error;
  Value answer = output::ParseJSONObject(body, &parse_error);
  if (parse_error) Die("failed to parse response: " + parse_error->message);
  std::string username = answer.GetString("username");
  std::string token = answer.GetString("token");
  if (username.empty() || token.empty()) Die("unexpected response: missing username or token");

  std::string host = RegistryHost();
  if (auto ok = DockerLogin(host, username, token); !ok) {
    Die("docker login failed: " + ok.error().message);
  }
  Print("\nRegistry: " + host + "\nTo push an image:\n  docker build -t " + host +
        "/<project_id>/<image>:latest .\n  docker push " + host + "/<project_id>/<image>:latest\n");
}

void RunRegistryPush(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  Object body{
      {"source", Value(args[0])}, {"name", Value(args[1])}, {"tag", Value(cmd.GetString("tag"))}};
  CallAndPrint("POST", RegistryPath(project, "/push"),
               client::RequestBody::Json(Value(std::move(body))));
}

void RunRegistryPushTar(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  client::RequestBody body = TarBody(args[0]);
  auto progress = StderrProgress("Uploading");
  auto response = client::Request("POST", RegistryPath(project, "/push"), body,
                                  {{"name", args[1]}, {"tag", cmd.GetString("tag")}},
                                  {.upload_progress = ProgressCallback(progress.get())});
  if (progress) progress->Finish();
  auto answer = OrDie(std::move(response));
  PrintJSON(answer);
}

void RunRegistryGet(cli::Command&, const cli::Args& args) {
  CallAndPrint("GET", RegistryPath(ProjectOrEmpty(), "/images/" + args[0]));
}

void RunRegistryDelete(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", RegistryPath(ProjectOrEmpty(), "/images/" + args[0]));
}

void RunRegistryDeleteTag(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", RegistryPath(ProjectOrEmpty(), "/images/" + args[0] + "/tags/" + args[1]));
}

}  // namespace

std::string RegistryHostFor(std::string_view base_url) {
  std::string_view rest = base_url;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  return rest.empty() ? std::string(kDefaultRegistryHost) : std::string(rest);
}

void RegisterRegistry(cli::Command& root) {
  cli::Command& group = root.Add({.use = "registry", .short_help = "Container image registry"});
  addProjectFlag(group);

  const std::string host = kDefaultRegistryHost;
  group.Add({.use = "list", .short_help = "List images"}, RunRegistryList);
  group.Add(
      {.use = "login",
       .short_help = "Authenticate Docker with the " + host + " registry",
       .long_help = "Fetch a short-lived registry token and run 'docker login' automatically.\n"
                    "\n"
                    "After logging in you can push images directly:\n"
                    "  docker build -t " +
                    host +
                    "/<project_id>/<image>:latest .\n"
                    "  docker push " +
                    host + "/<project_id>/<image>:latest"},
      RunRegistryLogin);

  cli::Command& push = group.Add({.use = "push <source> <name>",
                                  .short_help = "Push image from remote source",
                                  .args = cli::ExactArgs(2),
                                  .arg_values = {FreeText(), ImageNames()}},
                                 RunRegistryPush);
  push.String("tag", 0, "latest", "Image tag");

  cli::Command& push_tar = group.Add({.use = "push-tar <tar_file> <name>",
                                      .short_help = "Push image from tar file",
                                      .args = cli::ExactArgs(2),
                                      .arg_values = {LocalPath(), ImageNames()}},
                                     RunRegistryPushTar);
  push_tar.String("tag", 0, "latest", "Image tag");

  group.Add({.use = "get <name>",
             .short_help = "Image details/tags",
             .args = cli::ExactArgs(1),
             .arg_values = {ImageNames()}},
            RunRegistryGet);
  group.Add({.use = "delete <name>",
             .short_help = "Delete image (all tags)",
             .args = cli::ExactArgs(1),
             .arg_values = {ImageNames()}},
            RunRegistryDelete);
  group.Add({.use = "delete-tag <name> <tag>",
             .short_help = "Delete a specific tag",
             .args = cli::ExactArgs(2),
             .arg_values = {ImageNames()}},
            RunRegistryDeleteTag);

  group.SetManSections([] {
    return GroupManSections(
        {{"Push an image saved with docker save:", "zori registry push-tar ./app.tar app --tag v1"},
         {"See its tags:", "zori registry get app"}});
  });
}

}  // namespace zori::commands
