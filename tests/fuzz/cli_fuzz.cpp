// Command-line parsing of arbitrary argument vectors against the real
// command tree. Every command's handler is replaced by a recorder, so
// nothing is sent or written; the framework's own commands (help,
// completion and the completion requests) keep theirs, since they are
// parsing code too. Each input builds a fresh tree, as a process would.
//
// Input: the arguments separated by NUL bytes.
//
// Checked after every run: the status is 0 or 1; a handler runs only on
// status 0 and at most once; when one runs, its arguments meet the
// command's argument rule and every required flag was given; a framework
// error runs nothing.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/exit.h"
#include "cli/command.h"
#include "client/credentials.h"
#include "commands/register.h"

namespace {

using zori::cli::ArgRule;
using zori::cli::Args;
using zori::cli::Command;

struct Record {
  int calls = 0;
  Command* command = nullptr;
  Args args;
};

bool IsFrameworkCommand(const Command& top) {
  std::string name = top.Name();
  return name == "help" || name == "completion" || name == "__complete" ||
         name == "__completeNoDesc";
}

void InstallRecorders(Command& cmd, Record& record) {
  if (cmd.Runnable()) {
    cmd.SetHandler([&record](Command& self, const Args& args) {
      ++record.calls;
      record.command = &self;
      record.args = args;
    });
  }
  for (const auto& child : cmd.children()) {
    if (!cmd.parent() && IsFrameworkCommand(*child)) continue;
    InstallRecorders(*child, record);
  }
}

bool MeetsRule(const ArgRule& rule, size_t count) {
  int n = static_cast<int>(count);
  switch (rule.kind) {
    case ArgRule::Kind::kAny:
      return true;
    case ArgRule::Kind::kExact:
      return n == rule.min;
    case ArgRule::Kind::kRange:
      return n >= rule.min && n <= rule.max;
    case ArgRule::Kind::kMin:
      return n >= rule.min;
    case ArgRule::Kind::kMax:
      return n <= rule.max;
    case ArgRule::Kind::kNone:
      return n == 0;
  }
  return false;
}

[[noreturn]] void Fail(const char* what, const Args& argv) {
  std::fprintf(stderr, "%s; arguments:", what);
  for (const auto& a : argv) std::fprintf(stderr, " [%s]", a.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Help texts and completion answers go to standard output through the
  // program's buffer; nobody needs to read them here.
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
  // Completion of names asks the platform of the active profile. Under the
  // fuzzer there is none: an empty home and no settings from the
  // environment keep every run on this machine and quick.
  static char home[] = "/tmp/zori-cli-fuzz-XXXXXX";
  if (::mkdtemp(home)) ::setenv("HOME", home, 1);
  for (const char* name : {"ZORI_PROFILE", "ZORI_BASE_URL", "ZORI_PROJECT_ID", "XDG_CACHE_HOME"}) {
    ::unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Args argv;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && argv.size() < 64) {
    size_t nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }

  auto root = zori::commands::BuildRoot();
  Record record;
  InstallRecorders(*root, record);
  int status = zori::cli::Execute(*root, argv);
  zori::FlushOut();

  if (status != 0 && status != 1) Fail("exit status other than 0 and 1", argv);
  if (record.calls > 1) Fail("more than one handler ran", argv);
  if (record.calls == 1) {
    if (status != 0) Fail("a handler ran but the status is not 0", argv);
    Command& cmd = *record.command;
    if (!MeetsRule(cmd.info().args, record.args.size())) {
      Fail("handler ran with an argument count its rule refuses", argv);
    }
    for (zori::cli::Flag* flag : cmd.AllFlags()) {
      if (flag->required && !flag->changed) Fail("handler ran without a required flag", argv);
      if (flag->bound && *flag->bound != flag->string_value) {
        Fail("a bound flag's variable differs from the flag", argv);
      }
    }
  }
  // The process-wide values the flags write through to start empty again.
  zori::client::ProfileFlag.clear();
  return 0;
}
