// Writes zori's man pages, generated from the command tree, into a
// directory: zori-mangen DIR. The build runs it; it is not installed.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cli/man.h"
#include "commands/register.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zori-mangen DIR\n");
    return 1;
  }
  auto root = zori::commands::BuildRoot();
  for (const auto& page : zori::cli::ManPages(*root, "zori " ZORI_VERSION)) {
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
