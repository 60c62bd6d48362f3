/*
 * Reads and changes a project's key-value store through requests under /projects/<project>/kv.
 * Each handler starts with RequireProject, because the project is part of every path, and then
 * sends a single request. The list, get and incr commands pick out the part of the answer worth
 * showing, set prints the response as JSON, and delete prints a fixed word. RegisterKv declares
 * the flags, defaults and argument counts the handlers rely on.
 */
#include <string>

#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

// Covers paths for a single key; incr appends /incr to it, while list uses the collection path
// without a key.
std::string KeyPath(const std::string& project, const std::string& key) {
  return "/projects/" + project + "/kv/" + key;
}

void RunKvList(cli::Command& cmd, const cli::Args&) {
  std::string project = RequireProject();
  // limit goes out on every call, even 0 or negative: the platform decides.
  client::Query query{{"limit", std::to_string(cmd.GetInt("limit"))}};
  // An empty prefix is left out of the query, so the listing is not filtered.
  if (const std::string& prefix = cmd.GetString("prefix"); !prefix.empty()) {
    query["prefix"] = prefix;
  }
  std::string body = Call("GET", "/projects/" + project + "/kv", {}, query);
  Value answer = output::ParseJSONObject(body);
  const Value& entries = answer["entries"];
  // An answer whose entries are not an array is shown like an empty store.
  if (!entries.is_array() || entries.as_array().empty()) {
    Println("(no keys)");
    return;
  }
  output::Array rows;
  for (const Value& entry : entries.as_array()) {
    // The table looks its columns up by name, so elements that are not objects are skipped.
    if (entry.is_object()) rows.push_back(entry);
  }
  output::PrintTable(rows, {"key", "size_bytes", "expires_at", "updated_at"});
}

void RunKvGet(cli::Command&, const cli::Args& args) {
  std::string project = RequireProject();
  std::string body = Call("GET", KeyPath(project, args[0]));
  Value answer = output::ParseJSONObject(body);
  const Value& value = answer["value"];
  // A string prints bare, without JSON quotes, which suits scripts. For any other value the whole
  // answer is printed, not just the value.
  Println(value.is_string() ? value.as_string() : body);
}

void RunKvSet(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  // The value is always text, even when it looks like a number or JSON.
  Object body{{"value", Value(args[1])}};
  // Zero and negative values send no ttl_seconds at all; --ttl 3600 sends 3600.
  if (int64_t ttl = cmd.GetInt("ttl"); ttl > 0) body["ttl_seconds"] = Value(ttl);
  auto response = OrDie(client::Request("PUT", KeyPath(project, args[0]),
                                        client::RequestBody::Json(Value(std::move(body)))));
  PrintJSON(response);
}

void RunKvIncr(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  // Always sent, even at the default of 1; a negative amount counts down.
  Object body{{"by", Value(cmd.GetInt("by"))}};
  std::string answer = Call("POST", KeyPath(project, args[0]) + "/incr",
                            client::RequestBody::Json(Value(std::move(body))));
  Value parsed = output::ParseJSONObject(answer);
  // Unlike get, this renders a value of any type, and falls back to the raw answer only when the
  // field is absent.
  Println(parsed.contains("value") ? output::Render(parsed["value"]) : answer);
}

void RunKvDelete(cli::Command&, const cli::Args& args) {
  std::string project = RequireProject();
  // The result is dropped, so the message below relies on Call ending the command when the request
  // fails.
  Call("DELETE", KeyPath(project, args[0]));
  Println("deleted");
}

}  // namespace

void RegisterKv(cli::Command& root) {
  cli::Command& group = root.Add({.use = "kv", .short_help = "Project key-value store"});
  // Set on the group because all five subcommands need a project.
  addProjectFlag(group);

  cli::Command& list = group.Add(
      {.use = "list", .short_help = "List keys (metadata only)", .args = cli::NoArgs()}, RunKvList);
  list.String("prefix", 0, "", "Filter keys by prefix").CompleteWith(KvKeys());
  list.Int("limit", 'n', 1000, "Maximum keys to return");

  group.Add({.use = "get <key>",
             .short_help = "Get the value for a key",
             .args = cli::ExactArgs(1),
             .arg_values = {KvKeys()}},
            RunKvGet);

  cli::Command& set = group.Add({.use = "set <key> <value>",
                                 .short_help = "Set a key (creates or replaces)",
                                 .args = cli::ExactArgs(2),
                                 .arg_values = {KvKeys()}},
                                RunKvSet);
  // The default of 0 is the value RunKvSet treats as "send no expiry".
  set.Int("ttl", 0, 0, "Time-to-live in seconds (0 = no expiry)");

  cli::Command& incr = group.Add({.use = "incr <key>",
                                  .short_help = "Atomically increment a numeric key",
                                  .args = cli::ExactArgs(1),
                                  .arg_values = {KvKeys()}},
                                 RunKvIncr);
  incr.Int("by", 0, 1, "Amount to increment by (use negative to decrement)");

  group.Add({.use = "delete <key>",
             .short_help = "Delete a key",
             .args = cli::ExactArgs(1),
             .arg_values = {KvKeys()}},
            RunKvDelete);

  group.SetManSections([] {
    return GroupManSections(
        {{"Store a value for an hour, read it, count with it:",
          "zori kv set session:42 active --ttl 3600"},
         {"", "zori kv get session:42"},
         {"", "zori kv incr visits --by 5"},
         {"List the keys under a prefix:", "zori kv list --prefix session: -n 100"}});
  });
}

}  // namespace zori::commands
