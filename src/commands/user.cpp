/*
 * Adds `user update`, which changes the caller's own profile through one PUT to /users/me. The
 * body is built from the flags that hold a value, and with none of them set no request is sent.
 */
#include "base/os.h"
#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

void RunUserUpdate(cli::Command& cmd, const cli::Args&) {
  output::Object body;
  // An empty value counts as not given, since that is the flag's default. This command therefore
  // cannot blank the address.
  if (const std::string& email = cmd.GetString("email"); !email.empty()) {
    body.emplace("email", email);
  }
  // The file is read before the request, so one that cannot be read stops the command before a new
  // e-mail address is sent either.
  if (const std::string& key_file = cmd.GetString("public-key-file"); !key_file.empty()) {
    // Sent as the file holds it: the platform judges whether it is a key.
    body.emplace("public_key", OrDie(ReadFile(key_file)));
  }
  if (body.empty()) {
    Note("Nothing to update. Use --email or --public-key-file.\n");
    return;
  }
  auto response = OrDie(client::Request("PUT", "/users/me", client::RequestBody::Json(body)));
  PrintJSON(response);
}

}  // namespace

void RegisterUser(cli::Command& root) {
  cli::Command& group = root.Add({.use = "user", .short_help = "User profile"});
  cli::Command& update =
      group.Add({.use = "update", .short_help = "Update profile"}, RunUserUpdate);
  update.String("email", 0, "", "New email address");
  update.String("public-key-file", 0, "", "New public key file").CompleteWith(LocalPath());

  group.SetManSections([] {
    return GroupManSections(
        {{"Change your e-mail address:", "zori user update --email alice@example.org"},
         {"Replace your public key:", "zori user update --public-key-file ./new-key.pub"}});
  });
}

}  // namespace zori::commands
