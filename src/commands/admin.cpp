#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

// A count as a whole number. An answer that lacks the count, or sends
// something else, shows "unknown" rather than a made-up 0.
std::string Count(const Value& value) {
  if (!value.is_number()) return "unknown";
  char buffer[400];  // the widest double in %.0f is 309 digits and a sign
  std::snprintf(buffer, sizeof buffer, "%.0f", value.as_number());
  return buffer;
}

// The first blank-separated word of one line of standard input, read byte
// by byte so nothing past the line is consumed. The end of input or a read
// error ends the line. The whole line is read, however long, but only the
// word is kept: blanks around it are skipped, and a word too long to be any
// answer stops growing (it still cannot equal a short one).
std::string ReadFirstWord() {
  constexpr std::string_view kBlanks = " \t\r\v\f";
  constexpr size_t kMaxWord = 64;
  std::string word;
  bool word_done = false;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (kBlanks.find(c) != std::string_view::npos) {
      word_done = word_done || !word.empty();
    } else if (!word_done && word.size() < kMaxWord) {
      word.push_back(c);
    }
  }
  return word;
}

void RunUsers(cli::Command&, const cli::Args&) {
  std::string body = Call("GET", "/admin/users");
  output::PrintTable(output::ParseJSONArray(body),
                     {"id", "username", "email", "email_verified", "is_verified", "is_admin"});
}

void RunUserDelete(cli::Command&, const cli::Args& args) {
  const std::string& id = args[0];
  Note("Are you sure you want to delete user " + id +
       "? All their projects, services, and data will be permanently removed. "
       "Type 'yes' to confirm: ");
  // Only the exact word: deleting everything a user owns cannot be undone.
  if (ReadFirstWord() != "yes") Die("Aborted.");

  Value answer = output::ParseJSONObject(Call("DELETE", "/admin/users/" + id));
  Println("Deleted user: " + output::Render(answer["username"]));
  Println("Projects deleted: " + Count(answer["projects_deleted"]));
  Println("Services stopped: " + Count(answer["services_stopped"]));
}

void RunStats(cli::Command&, const cli::Args&) {
  Value stats = output::ParseJSONObject(Call("GET", "/admin/platform/stats"));
  Println("Users:        " + Count(stats["total_users"]) + " (" + Count(stats["verified_users"]) +
          " verified)");
  Println("Projects:     " + Count(stats["total_projects"]));
  Println("Services:     " + Count(stats["total_services"]) + " (" +
          Count(stats["running_services"]) + " running)");
  Println("Images:       " + Count(stats["total_images"]));
  const Value& enabled = stats["registration_enabled"];
  bool on = enabled.is_bool() && enabled.as_bool();
  Println(on ? "Registration: enabled" : "Registration: disabled");
}

void RunRegistration(cli::Command&, const cli::Args& args) {
  Object body{{"enabled", Value(args[0] == "enable")}};
  CallAndPrint("POST", "/admin/registration/toggle",
               client::RequestBody::Json(Value(std::move(body))));
}

void RunReferralCreate(cli::Command& cmd, const cli::Args&) {
  Object body;
  if (const std::string& expires = cmd.GetString("expires"); !expires.empty()) {
    body["expires_at"] = Value(expires);
  }
  if (const std::string& note = cmd.GetString("note"); !note.empty()) body["note"] = Value(note);
  Value referral = output::ParseJSONObject(
      Call("POST", "/admin/referrals", client::RequestBody::Json(Value(std::move(body)))));

  Println("Referral created!");
  Println("ID:      " + output::Render(referral["id"]));
  Println("Code:    " + output::Render(referral["code"]));
  Println("URL:     " + output::Render(referral["url"]));
  // A null counts as present: only a missing key or empty text is skipped.
  auto shown = [&](std::string_view key) {
    const Value& v = referral[key];
    return referral.contains(key) && !(v.is_string() && v.as_string().empty());
  };
  if (shown("note")) Println("Note:    " + output::Render(referral["note"]));
  if (shown("expires_at")) Println("Expires: " + output::Render(referral["expires_at"]));
}

void RunReferralList(cli::Command& cmd, const cli::Args&) {
  client::Query query;
  if (const std::string& status = cmd.GetString("status"); !status.empty()) {
    query["status"] = status;
  }
  std::string body = Call("GET", "/admin/referrals", {}, query);
  output::PrintTable(
      output::ParseJSONArray(body),
      {"id", "code", "status", "note", "created_by_username", "used_by_username", "created_at"});
}

void RunReferralRevoke(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", "/admin/referrals/" + args[0]);
}

}  // namespace

void RegisterAdmin(cli::Command& root) {
  cli::Command& group = root.Add({.use = "admin", .short_help = "Platform admin"});

  group.Add({.use = "users", .short_help = "List all users"}, RunUsers);

  cli::Command& user = group.Add({.use = "user", .short_help = "Manage a specific user"});
  user.Add({.use = "delete <user_id>",
            .short_help = "Delete a user and all their data",
            .args = cli::ExactArgs(1)},
           RunUserDelete);

  group.Add({.use = "stats", .short_help = "Platform stats"}, RunStats);
  group.Add({.use = "registration <enable|disable>",
             .short_help = "Toggle registration",
             .args = cli::ExactArgs(1),
             .arg_values = {OneOf({"enable", "disable"})}},
            RunRegistration);

  cli::Command& referral = group.Add({.use = "referral", .short_help = "Manage referral links"});
  cli::Command& create =
      referral.Add({.use = "create", .short_help = "Create a referral link"}, RunReferralCreate);
  create.String("note", 0, "", "Optional note (e.g. recipient name)");
  create.String("expires", 0, "", "Expiration datetime (ISO 8601)");
  cli::Command& list =
      referral.Add({.use = "list", .short_help = "List referral links"}, RunReferralList);
  list.String("status", 0, "", "Filter by status (active|used|revoked)")
      .CompleteWith(OneOf({"active", "used", "revoked"}));
  referral.Add({.use = "revoke <referral_id>",
                .short_help = "Revoke a referral link",
                .args = cli::ExactArgs(1)},
               RunReferralRevoke);

  group.SetManSections([] {
    return GroupManSections(
        {{"Show the platform's figures:", "zori admin stats"},
         {"Let a named person join while registration is closed:",
          "zori admin referral create --note \"for Bob\" --expires 2027-01-31T00:00:00Z"},
         {"List the links not used yet:", "zori admin referral list --status active"}});
  });
}

}  // namespace zori::commands
