#include <exception>
#include <new>
#include <string>
#include <vector>

#include "base/exit.h"
#include "cli/command.h"
#include "commands/register.h"

int main(int argc, char** argv) {
  // Library code below converts its exceptions into errors where it can;
  // whatever still gets this far is reported as the failure it is, never
  // left to end the process with an abort.
  try {
    auto root = zori::commands::BuildRoot();
    std::vector<std::string> args(argv + 1, argv + argc);
    zori::Exit(zori::cli::Execute(*root, args));
  } catch (const std::bad_alloc&) {
    zori::Die("out of memory");
  } catch (const std::exception& e) {
    zori::Die(std::string("internal error: ") + e.what());
  }
}
