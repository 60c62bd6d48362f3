#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/exit.h"
#include "cli/command.h"
#include "client/request.h"
#include "output/json.h"
#include "output/print.h"

namespace zori::commands {

// The value of every --project flag, wherever it is declared.
extern std::string projectFlag;

// Declares the persistent --project flag on `cmd`.
void addProjectFlag(cli::Command& cmd);

// Prints an API answer as indented JSON ("Done." for 204) and ends the
// process with status 1 when the status is 400 or more.
void PrintJSON(client::Response& response);

// Sends a signed request and answers its body; a transport failure or an
// error status ends the process with the error's text.
std::string Call(std::string_view method, const std::string& path,
                 const client::RequestBody& body = {}, const client::Query& query = {});

// Sends a signed request and prints the answer as PrintJSON does.
void CallAndPrint(std::string_view method, const std::string& path,
                  const client::RequestBody& body = {});

// A request body of the JSON object `body`, written canonically.
client::RequestBody JsonBody(output::Object body);

// The value, or the error's text on standard error and exit status 1.
template <class T>
T OrDie(Expected<T> value) {
  if (!value) Die(value.error().message);
  return std::move(*value);
}
inline void OrDie(Expected<void> value) {
  if (!value) Die(value.error().message);
}

// The project id for a project-scoped command, or exit 1 with the reason.
std::string RequireProject();

// The project id, or empty when none resolves: commands that go on anyway
// send the request with an empty path segment.
std::string ProjectOrEmpty();

// Writes text to standard output (buffered; flushed on exit).
inline void Print(std::string_view text) { Out(text); }
// A file's own bytes, shown as they are even on a terminal.
inline void PrintContent(std::string_view text) { OutRaw(text); }
inline void Println(std::string_view text) {
  Out(text);
  Out("\n");
}

// Writes a note to standard error right away (prompts, "Nothing to update.").
void Note(std::string_view text);

}  // namespace zori::commands
