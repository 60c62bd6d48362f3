#pragma once

#include <initializer_list>
#include <string_view>

#include "cli/command.h"

namespace zori::commands {

// Where the values of flags and arguments come from, for the groups to
// declare beside them (CommandInfo::arg_values, Flag::CompleteWith).

// One of these words, offered in this order.
cli::ValueSource OneOf(std::initializer_list<std::string_view> values);
// The profiles on this machine, each described by its file.
cli::ValueSource ProfileNames();
// A path on this machine: the shell completes file names.
cli::ValueSource LocalPath();
// Free text: nothing is offered, not even file names. It holds the place
// of an argument before one that completes.
cli::ValueSource FreeText();

// The platform's objects, fetched when a TAB asks for them. Projects and
// e-mail accounts are the caller's; the others belong to the project in
// effect. Keys and file paths are filtered by the platform on the prefix
// typed so far.
cli::ValueSource ProjectIds();
cli::ValueSource AgentNames();
cli::ValueSource CronJobIds();
cli::ValueSource DomainIds();
cli::ValueSource EmailAccountIds();
cli::ValueSource FilePaths();
cli::ValueSource ImageNames();
cli::ValueSource KvKeys();
cli::ValueSource QueueNames();
cli::ValueSource ServiceNames();
cli::ValueSource TunnelNames();
cli::ValueSource WebsiteNames();

}  // namespace zori::commands
