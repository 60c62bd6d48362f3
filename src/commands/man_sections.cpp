/*
 * Builds the extra manual page sections for the root command and for command groups. Both kinds of
 * page get their examples and exit status from the same two helpers, so the wording stays alike.
 * The root page adds environment variables and files, and a group may append sections of its own.
 * The text restates behaviour implemented elsewhere, so a change to a variable, a path or an exit
 * code has to be repeated here.
 */
#include "commands/man_sections.h"

namespace zori::commands {
namespace {

using cli::ManSection;

// Each item pairs an explanation with a command line, and the style marks them as such. An empty
// explanation is used for a command that carries on from the one above.
ManSection ExamplesSection(ManExamples items) {
  return {.title = "Examples", .items = std::move(items), .style = ManSection::Style::kExamples};
}

// Promises a single failure code for all commands. Handlers have to keep to it: git clone, for
// instance, exits with 1 whatever non-zero status git returned.
ManSection ExitStatus() {
  return {.title = "Exit status",
          .items = {{"0", "The command did what was asked (or printed help)."},
                    {"1",
                     "Any failure: a usage error, a missing profile or project, a refused or "
                     "failed request, a file that could not be read or written. The reason "
                     "is written to standard error."}}};
}

}  // namespace

// Outside the examples, an item holds the term first and its explanation second. The sections are
// returned in the order written here.
std::vector<cli::ManSection> RootManSections() {
  return {
      ExamplesSection({
          {"Register on a platform running on this machine, and check who you are:",
           "zori auth register alice alice@example.com --server http://127.0.0.1:9555"},
          {"", "zori auth whoami"},
          {"Keep a second identity in its own profile and use it for one command:",
           "zori --profile work auth login alice ./alice-key.pem --server http://127.0.0.1:9555"},
          {"", "zori --profile work project list"},
          {"Load completion for the running bash:", "source <(zori completion bash)"},
      }),
      ExitStatus(),
      {.title = "Environment",
       .items = {{"ZORI_PROFILE", "The credential profile to use when --profile is not given."},
                 {"ZORI_BASE_URL", "The platform's base URL when the profile gives none."},
                 {"ZORI_PROJECT_ID",
                  "The project when neither --project nor the profile names one."},
                 {"ZORI_DEBUG",
                  "When set to 1, every request, redirect and tunnel dial writes a line to "
                  "standard error before it is sent (\"zori: > \" with the method, URL, "
                  "profile and whether it is signed) and one when it ends (\"zori: < \" with "
                  "the status, body bytes read and milliseconds, or the error). Signatures "
                  "and keys are never shown."},
                 {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                  "The proxy for requests, and the hosts reached directly; loopback addresses "
                  "never go through a proxy."},
                 {"SSL_CERT_FILE, SSL_CERT_DIR", "Trusted certificates, instead of the system's."},
                 {"XDG_CACHE_HOME",
                  "Where shell completion keeps the names it fetched, for 30 seconds, in "
                  "zori/ (default ~/.cache/zori)."}}},
      {.title = "Files",
       .items = {{"~/.zori/credentials.json", "The default profile."},
                 {"~/.zori/profiles/NAME.json", "The profile NAME."},
                 {".qorvprofile",
                  "Names the profile for commands run in its directory and below; the nearest "
                  "one above the working directory counts."},
                 {"~/.zori/backups/",
                  "Before auth register or auth login replaces a profile whose key differs, the "
                  "old file is kept here as PROFILE-TIME.json (TIME in UTC), mode 0600."},
                 {"~/.cache/zori/", "Names fetched for shell completion (see XDG_CACHE_HOME)."}}},
  };
}

// The order is fixed: examples, exit status, then the caller's sections as given. A group that
// passes only examples, as iam and kv do, gets two sections.
std::vector<cli::ManSection> GroupManSections(ManExamples examples,
                                              std::vector<cli::ManSection> more) {
  std::vector<cli::ManSection> sections{ExamplesSection(std::move(examples)), ExitStatus()};
  // The reference must stay non-const, or std::move would quietly copy each section instead of
  // moving it.
  for (cli::ManSection& s : more) sections.push_back(std::move(s));
  return sections;
}

}  // namespace zori::commands
