/*
 * Lists, shows, selects and deletes credential profiles, each a file whose path
 * client::ProfilePath derives from the profile's name. A name typed as an argument goes through
 * RequireValidName before it is used in a path. An empty name stands for the default profile,
 * whose file lies outside the named ones at ~/.zori/credentials.json. Selecting a profile writes
 * its name to a pointer file in the working directory and leaves the credentials alone. Failures
 * end the command through OrDie or Die, so the lines after them count on valid values.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "client/credentials.h"
#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

constexpr const char* kPointerFile = ".qorvprofile";

// Any stat failure counts as absent, not just a missing file. Because stat follows symbolic links,
// a link to a missing target is absent too.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Left-aligned in a field of `width` characters; longer text is kept whole.
std::string PadRight(const std::string& text, size_t width) {
  // Counts decoded characters, not bytes, so accented names keep the columns straight: "é" is two
  // bytes but one character and gets 7 spaces in a field of 8.
  size_t chars = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    p += DecodeUtf8(p, end).length;
    ++chars;
  }
  // The comparison must come first: width - chars is unsigned and would wrap to a huge count for
  // text longer than the field.
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

// The header and the rows share these widths, so the path starts at column 31 (8 + 1 + 20 + 1
// before it) unless a name exceeds 20 characters.
std::string ListRow(const std::string& active, const std::string& name, const std::string& path) {
  return PadRight(active, 8) + " " + PadRight(name, 20) + " " + path;
}

// Profile names typed as arguments become file names, so they get the same
// check as names from --profile or a pointer file.
void RequireValidName(const std::string& name) { OrDie(client::ValidateProfileName(name, "")); }

void RunProfileList(cli::Command&, const cli::Args&) {
  // Listing needs no credentials, so a name that may not be used does not
  // stop it; it is active, and names none of the files listed, so no row
  // is marked.
  client::ProfileChoice chosen = client::ChooseProfile();
  bool usable = client::ValidateProfileName(chosen.name, chosen.source).has_value();
  std::string active = chosen.name;
  std::vector<std::string> names = OrDie(client::ListProfiles());
  std::string default_path = JoinPath(JoinPath(HomeDir(), ".zori"), "credentials.json");
  bool has_default = Exists(default_path);
  if (names.empty() && !has_default) {
    Println("No profiles found. Create one with: zori auth register --profile <name>");
    return;
  }
  Println(ListRow("ACTIVE", "PROFILE", "PATH"));
  // An empty active name means the default profile is in use, so the star goes here; with "work"
  // active this row stays blank and the row for work gets it.
  if (has_default) Println(ListRow(active.empty() ? "*" : "", "(default)", default_path));
  for (const std::string& name : names) {
    Println(ListRow(usable && name == active ? "*" : "", name, client::ProfilePath(name)));
  }
}

void RunProfileShow(cli::Command&, const cli::Args& args) {
  std::string shown;
  if (args.empty()) {
    shown = OrDie(client::ResolveProfile()).name;
  } else {
    RequireValidName(args[0]);
    shown = args[0];
    // Must be set before the two client calls below, so that the credentials and the path shown
    // belong to the named profile rather than the one otherwise in force.
    client::ProfileFlag = args[0];
  }
  auto creds = OrDie(client::LoadCredentials());
  std::string path = OrDie(client::CredsPath());
  Println("Profile:         " + (shown.empty() ? std::string("(default)") : shown));
  Println("Credentials:     " + path);
  Println("Server:          " + creds.BaseURL);
  Println("Username:        " + creds.Username);
  Println("Active project:  " + creds.ActiveProjectID);
}

void RunProfileUse(cli::Command&, const cli::Args& args) {
  const std::string& name = args[0];
  RequireValidName(name);
  std::string path = client::ProfilePath(name);
  struct stat st {};
  // Checked before the pointer file is opened, because opening truncates it: a mistyped name
  // leaves the earlier choice in place.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Die("Profile " + QuoteVisible(name) + " does not exist at " + path +
        "\nCreate it first: zori auth register --profile " + name +
        "  OR  zori auth login --profile " + name + " <user> <key>");
  }
  // Without O_TRUNC a shorter name would leave the tail of the old one: "work" written over
  // "production" would give "work", then a second line "ction".
  UniqueFd fd(::open(kPointerFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) Die(OsError("open", kPointerFile, errno).message);
  bool written = WriteAll(fd.get(), name + "\n");
  // Saved at once, since the close below may change errno.
  int write_errno = errno;
  // Close runs whether or not the write succeeded, but its error counts only after a good write,
  // so the first failure is the one reported.
  if (fd.Close() != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) Die(OsError("write", kPointerFile, write_errno).message);
  Println("Profile set to " + QuoteVisible(name) + " in .qorvprofile");
}

void RunProfileDelete(cli::Command&, const cli::Args& args) {
  const std::string& name = args[0];
  RequireValidName(name);
  std::string path = client::ProfilePath(name);
  // Unlinks without looking first and lets ENOENT tell a missing profile from other failures.
  // Pointer files that name the profile are not touched.
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) Die("Profile " + QuoteVisible(name) + " not found");
    Die(OsError("remove", path, errno).message);
  }
  Println("Deleted profile " + QuoteVisible(name));
}

}  // namespace

void RegisterProfile(cli::Command& root) {
  cli::Command& group = root.Add({.use = "profile", .short_help = "Manage credential profiles"});
  group.Add({.use = "list", .short_help = "List all profiles"}, RunProfileList);
  // The argument limits are what the handlers rely on: show tests for an empty list, while use and
  // delete read args[0] unchecked and so need ExactArgs(1).
  group.Add({.use = "show [name]",
             .short_help = "Show active profile details",
             .args = cli::MaximumNArgs(1),
             .arg_values = {ProfileNames()}},
            RunProfileShow);
  group.Add(
      {.use = "use <name>",
       .short_help = "Set the profile for the current directory",
       .long_help = "Writes a .qorvprofile file in the current directory pointing to the named "
                    "profile.\nAll zori commands run from this directory (or subdirectories) will "
                    "use this profile.",
       .args = cli::ExactArgs(1),
       .arg_values = {ProfileNames()}},
      RunProfileUse);
  group.Add({.use = "delete <name>",
             .short_help = "Delete a profile",
             .args = cli::ExactArgs(1),
             .arg_values = {ProfileNames()}},
            RunProfileDelete);

  group.SetManSections([] {
    return GroupManSections(
        {{"See the profiles and which one is active:", "zori profile list"},
         {"Use the profile work for every command run in this directory:", "zori profile use work"},
         {"Show what a profile holds (without its key):", "zori profile show work"}});
  });
}

}  // namespace zori::commands
