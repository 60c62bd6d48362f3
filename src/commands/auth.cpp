#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/atomic_file.h"
#include "base/os.h"
#include "client/credentials.h"
#include "client/keys.h"
#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

const std::string kServerHelp =
    std::string("Server URL (default: ") + client::kDefaultBaseURL + ")";

std::string ServerURL(cli::Command& cmd) {
  const std::string& server = cmd.GetString("server");
  return server.empty() ? client::kDefaultBaseURL : server;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// What a profile file held before a command replaced it, so a failed
// login can put it back exactly.
struct PreviousFile {
  std::string path;
  std::optional<std::string> content;  // nullopt: there was no file

  static PreviousFile Capture(const std::string& path) {
    PreviousFile prev{path, std::nullopt};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) prev.content = OrDie(ReadFile(path));
    return prev;
  }

  // Through a symbolic link, as the save went: the link stays.
  Expected<void> Restore() const {
    ZORI_TRY_ASSIGN(auto target, LinkTarget(path));
    if (content) return WriteFileAtomic(target, *content, 0600);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return zori::unexpected(OsError("remove", target, errno));
    }
    return {};
  }
};

void RunAuthRegister(cli::Command& cmd, const cli::Args& args) {
  const std::string& username = args[0];
  const std::string& email = args[1];
  std::string server = ServerURL(cmd);
  // The new key exists only in the file written after registration; make
  // sure that file has a valid place before the account is created, so a
  // bad profile name cannot leave an account nobody holds the key to.
  std::string path = OrDie(client::CredsPath());
  if (std::string dir = DirOf(path); !dir.empty()) OrDie(MkdirAll(dir, 0700));

  client::PrivateKey key = client::GenerateKey();
  std::string private_pem = OrDie(client::PrivateKeyPEM(key));
  std::string public_pem = OrDie(client::PublicKeyPEM(key));

  output::Object body{{"email", email}, {"public_key", public_pem}, {"username", username}};
  if (const std::string& referral = cmd.GetString("referral"); !referral.empty()) {
    body.emplace("referral_code", referral);
  }
  auto response =
      OrDie(client::UnauthenticatedRequest("POST", server, "/auth/register", output::Value(body)));
  auto answer = client::CheckResponse(response);
  if (!answer) Die("Registration failed: " + answer.error().message);

  output::Value result = output::ParseJSONObject(*answer);
  client::Credentials creds;
  creds.BaseURL = server;
  creds.Username = username;
  creds.UserID = result.GetString("user_id");
  creds.DefaultProjectID = result.GetString("default_project_id");
  creds.ActiveProjectID = creds.DefaultProjectID;
  creds.PrivateKey = private_pem;
  creds.PublicKey = public_pem;
  OrDie(client::SaveCredentialsTo(path, creds));

  Println("Registered as " + username);
  Println("User ID:         " + creds.UserID);
  Println("Default project: " + creds.DefaultProjectID);
  Println("Message:         " + result.GetString("message"));
  Println("");
  Println("Credentials saved to " + path);
}

void RunAuthLogin(cli::Command& cmd, const cli::Args& args) {
  const std::string& username = args[0];
  const std::string& key_file = args[1];
  auto key_text = ReadFile(key_file);
  if (!key_text) Die("Key file not found: " + key_file);
  client::PrivateKey key = OrDie(client::ParsePrivateKeyPEM(*key_text));
  std::string public_pem = OrDie(client::PublicKeyPEM(key));

  client::Credentials creds;
  creds.Username = username;
  creds.BaseURL = ServerURL(cmd);
  creds.PrivateKey = *key_text;
  creds.PublicKey = public_pem;
  std::string path = OrDie(client::CredsPath());
  // The check is signed from the profile file, so the new key has to be in
  // place first; what it replaced is kept to be put back if the platform
  // refuses the key, rather than leaving the profile with no credentials.
  PreviousFile previous = PreviousFile::Capture(path);
  client::SavedBackup backup;
  OrDie(client::SaveCredentialsTo(path, creds, &backup));

  auto response = client::Request("GET", "/users/me");
  Expected<std::string> answer =
      response ? client::CheckResponse(*response) : zori::unexpected(response.error());
  if (!answer) {
    // A refused login changes nothing, so the copy the save made of the old
    // key goes too, once that key is back in the profile (and not before:
    // until then the copy may be the only one).
    std::string message = "Login failed: " + answer.error().message;
    Expected<void> undone = previous.Restore();
    if (undone) undone = client::DiscardBackup(backup);
    if (!undone) message += "\n" + undone.error().message;
    Die(message);
  }

  output::Value me = output::ParseJSONObject(*answer);
  // Loading again lets the saved record pick up what loading fills in
  // (a project from ZORI_PROJECT_ID); if that fails, the record just
  // written is still the best one to keep.
  client::Credentials saved = client::LoadCredentials().value_or(creds);
  saved.UserID = me.GetString("id");
  (void)client::SaveCredentialsTo(path, saved);

  bool verified = me["is_verified"].is_bool() && me["is_verified"].as_bool();
  Println("Logged in as " + me.GetString("username") +
          " (verified=" + (verified ? "true" : "false") + ")");
}

void PostAndPrint(std::string_view path, const client::RequestBody& body) {
  auto response = OrDie(client::Request("POST", path, body));
  PrintJSON(response);
}

void RunAuthVerifyEmail(cli::Command&, const cli::Args& args) {
  PostAndPrint("/auth/verify-email", client::RequestBody::Json(output::Object{{"code", args[0]}}));
}

void RunAuthResendCode(cli::Command&, const cli::Args&) {
  PostAndPrint("/auth/verify-email/resend", {});
}

void RunAuthChallenge(cli::Command&, const cli::Args& args) {
  PostAndPrint("/auth/challenge/chat",
               client::RequestBody::Json(output::Object{{"message", args[0]}}));
}

void RunAuthWhoami(cli::Command&, const cli::Args&) {
  auto response = OrDie(client::Request("GET", "/users/me"));
  std::string body = OrDie(client::CheckResponse(response));
  output::Value me = output::ParseJSONObject(body);
  auto creds = client::LoadCredentials();
  std::string project = creds ? creds->ActiveProjectID : std::string();

  Println("Username:        " + output::Render(me["username"]));
  Println("User ID:         " + output::Render(me["id"]));
  Println("Email:           " + output::Render(me["email"]));
  Println("Email verified:  " + output::Render(me["email_verified"]));
  Println("Verified:        " + output::Render(me["is_verified"]));
  Println("Admin:           " + output::Render(me["is_admin"]));
  Println("Active project:  " + (project.empty() ? std::string("(none)") : project));
  Println("Created:         " + output::Render(me["created_at"]));
}

void RunAuthExportKey(cli::Command& cmd, const cli::Args&) {
  auto creds = OrDie(client::LoadCredentials());
  Print(cmd.GetBool("public") ? creds.PublicKey : creds.PrivateKey);
}

}  // namespace

void RegisterAuth(cli::Command& root) {
  cli::Command& group = root.Add({.use = "auth", .short_help = "Authentication & identity"});

  cli::Command& reg = group.Add({.use = "register <username> <email>",
                                 .short_help = "Register a new account",
                                 .args = cli::ExactArgs(2)},
                                RunAuthRegister);
  reg.String("server", 0, "", kServerHelp);
  reg.String("referral", 0, "", "Referral code for registration when disabled");

  cli::Command& login = group.Add({.use = "login <username> <key_file>",
                                   .short_help = "Login with existing private key",
                                   .args = cli::ExactArgs(2),
                                   .arg_values = {FreeText(), LocalPath()}},
                                  RunAuthLogin);
  login.String("server", 0, "", kServerHelp);

  group.Add({.use = "verify-email <code>",
             .short_help = "Submit email verification code",
             .args = cli::ExactArgs(1)},
            RunAuthVerifyEmail);
  group.Add({.use = "resend-code", .short_help = "Resend verification code"}, RunAuthResendCode);
  group.Add({.use = "challenge <message>",
             .short_help = "Conversation challenge round",
             .args = cli::ExactArgs(1)},
            RunAuthChallenge);
  group.Add({.use = "whoami", .short_help = "Show current user info"}, RunAuthWhoami);
  cli::Command& export_key =
      group.Add({.use = "export-key", .short_help = "Print stored key"}, RunAuthExportKey);
  export_key.Bool("public", 0, false, "Print public key instead of private key");

  group.SetManSections([] {
    return GroupManSections(
        {{"Register, then confirm the e-mail address with the code it was sent:",
          "zori auth register alice alice@example.com --server http://127.0.0.1:9555"},
         {"", "zori auth verify-email 123456"},
         {"Sign in on another machine with a saved key:",
          "zori auth login alice ./alice-key.pem --server http://127.0.0.1:9555"},
         {"Show who you are:", "zori auth whoami"}});
  });
}

}  // namespace zori::commands
