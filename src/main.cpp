#include <string>
#include <vector>

#include "base/exit.h"
#include "cli/command.h"
#include "commands/register.h"

int main(int argc, char** argv) {
  auto root = zori::commands::BuildRoot();
  std::vector<std::string> args(argv + 1, argv + argc);
  zori::Exit(zori::cli::Execute(*root, args));
}
