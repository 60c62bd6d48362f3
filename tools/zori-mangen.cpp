// Writes zori's man pages, generated from the command tree, into a
// directory: zori-mangen DIR. The build runs it; it is not installed.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cli/man.h"
#include "commands/register.h"

namespace {

// What the tree cannot say: where zori looks for its settings.
const std::vector<zori::cli::ManSection> kRootSections = {
    {.title = "Environment",
     .items = {{"ZORI_PROFILE", "The credential profile to use when --profile is not given."},
               {"ZORI_BASE_URL", "The platform's base URL when the profile gives none."},
               {"ZORI_PROJECT_ID",
                "The project when neither --project nor the profile names one."},
               {"HTTPS_PROXY, HTTP_PROXY, NO_PROXY",
                "The proxy for requests, and the hosts reached directly; loopback addresses "
                "never go through a proxy."},
               {"SSL_CERT_FILE, SSL_CERT_DIR",
                "Trusted certificates, instead of the system's."}}},
    {.title = "Files",
     .items = {{"~/.zori/credentials.json", "The default profile."},
               {"~/.zori/profiles/NAME.json", "The profile NAME."},
               {"~/.zori/backups/NAME-YYYYMMDDTHHMMSSZ.json",
                "A copy of a profile's file taken (mode 0600) before auth register or auth "
                "login replaced it with a different private key; NAME is the profile, default "
                "for the default one, and the time is UTC (-2, -3, ... follow when one second "
                "saw several). Copy it back over the profile's file to use that identity "
                "again."},
               {".qorvprofile",
                "Names the profile for commands run in its directory and below; the nearest "
                "one above the working directory counts."}}},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zori-mangen DIR\n");
    return 1;
  }
  auto root = zori::commands::BuildRoot();
  for (const auto& page : zori::cli::ManPages(*root, "zori " ZORI_VERSION, kRootSections)) {
    std::string path = std::string(argv[1]) + "/" + page.file_name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << page.roff;
    out.close();
    if (!out) {
      std::fprintf(stderr, "zori-mangen: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
