/*
 * Drives a project's message queues over the server's REST endpoints: managing the queues
 * themselves, and pushing, receiving and settling their messages. Handlers find the project with
 * RequireProject, build the address with QueuesPath, QueuePath or MessagePath, and print the
 * answer, a table or a short word. A message's life runs across separate commands: push adds it,
 * receive locks it and prints it, and ack or nack then settles it by the id. Nothing is kept
 * locally between these steps, so the user carries the message id from one to the next.
 */
#include <string>
#include <vector>

#include "commands/common.h"
#include "commands/complete.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

std::string QueuesPath(const std::string& project) { return "/projects/" + project + "/queues"; }

// The three path helpers build on one another: project p1, queue jobs and message 42 give
// /projects/p1/queues/jobs/messages/42.
std::string QueuePath(const std::string& project, const std::string& queue) {
  return QueuesPath(project) + "/" + queue;
}

// Expects the queue in args[0] and the message id in args[1], unchecked. Its callers (ack, nack,
// retry and delete-message) are all registered with ExactArgs(2).
std::string MessagePath(const std::string& project, const cli::Args& args) {
  return QueuePath(project, args[0]) + "/messages/" + args[1];
}

// Prints a list answer as a table, or `empty_text` when it holds no rows
// (a body that is not a list of objects counts as empty).
void PrintList(const std::string& body, const std::vector<std::string>& columns,
               std::string_view empty_text) {
  output::Array rows = output::ParseJSONArray(body);
  // Handled apart from the table so that each list can word its own empty case, such as "(no
  // queues)" or "(no messages)".
  if (rows.empty()) {
    Println(empty_text);
    return;
  }
  output::PrintTable(rows, columns);
}

void RunQueueList(cli::Command&, const cli::Args&) {
  std::string body = Call("GET", QueuesPath(RequireProject()));
  PrintList(body,
            {"name", "pending", "processing", "done", "dead", "visibility_seconds", "max_attempts"},
            "(no queues)");
}

// Both settings are sent each time, taken from the flag defaults when not given: create jobs asks
// for a visibility of 30 seconds and 5 attempts.
void RunQueueCreate(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  Object body{{"name", Value(args[0])},
              {"visibility_seconds", Value(cmd.GetInt("visibility"))},
              {"max_attempts", Value(cmd.GetInt("max-attempts"))}};
  CallAndPrint("POST", QueuesPath(project), JsonBody(std::move(body)));
}

void RunQueueGet(cli::Command&, const cli::Args& args) {
  CallAndPrint("GET", QueuePath(RequireProject(), args[0]));
}

void RunQueueUpdate(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  // A flag given on the command line is sent whatever its value, 0 included.
  Object body;
  // Changed, not the value, decides what is sent. With --visibility 0 the body holds
  // visibility_seconds 0; without the flag the field is absent and max_attempts may go alone.
  if (cmd.Changed("visibility")) body["visibility_seconds"] = Value(cmd.GetInt("visibility"));
  if (cmd.Changed("max-attempts")) body["max_attempts"] = Value(cmd.GetInt("max-attempts"));
  // With neither flag there is nothing to send, so the command ends here without a request.
  if (body.empty()) {
    Note("Nothing to update.\n");
    return;
  }
  CallAndPrint("PATCH", QueuePath(project, args[0]), JsonBody(std::move(body)));
}

void RunQueueDelete(cli::Command&, const cli::Args& args) {
  // The answer's body is not printed; a fixed word takes its place, as in ack and delete-message.
  Call("DELETE", QueuePath(RequireProject(), args[0]));
  Println("deleted");
}

void RunQueuePush(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  // The payload is always text, even when it is JSON itself.
  Object body{{"payload", Value(args[1])}, {"delay_seconds", Value(cmd.GetInt("delay"))}};
  // The delay goes along even at its default of 0. The new message is posted to the same /messages
  // address that RunQueueMessages lists.
  CallAndPrint("POST", QueuePath(project, args[0]) + "/messages", JsonBody(std::move(body)));
}

void RunQueueReceive(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  Object body;
  // 0 is the flag's default and means the queue's own timeout applies. Negative numbers are
  // dropped in the same way, so only a positive value overrides it.
  if (int64_t visibility = cmd.GetInt("visibility"); visibility > 0) {
    body["visibility_seconds"] = Value(visibility);
  }
  // A POST although it fetches something, because receiving changes the message: it is locked for
  // the visibility time. Without an override the body is an empty object.
  std::string answer =
      Call("POST", QueuePath(project, args[0]) + "/receive", JsonBody(std::move(body)));
  Value parsed = output::ParseJSONObject(answer);
  const Value& message = parsed["message"];
  // A null message means there was none to hand out. That is a normal result, so the command says
  // so and returns instead of failing.
  if (message.is_null()) {
    Println("(no message available)");
    return;
  }
  // Prints the message itself without the object around it, so its fields stand at the top level
  // of the output.
  output::quietJSON(message);
}

void RunQueueAck(cli::Command&, const cli::Args& args) {
  Call("POST", MessagePath(RequireProject(), args) + "/ack");
  Println("acked");
}

void RunQueueNack(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  Object body;
  // The error text is optional; when empty it is left out of the body, and the nack is still sent.
  if (const std::string& error = cmd.GetString("error"); !error.empty()) {
    body["error"] = Value(error);
  }
  CallAndPrint("POST", MessagePath(project, args) + "/nack", JsonBody(std::move(body)));
}

void RunQueueMessages(cli::Command& cmd, const cli::Args& args) {
  std::string project = RequireProject();
  // Query values are strings, hence to_string. Limit and offset are sent every time (100 and 0 by
  // default), so with --limit 50 the third page is --offset 100.
  client::Query query{{"limit", std::to_string(cmd.GetInt("limit"))},
                      {"offset", std::to_string(cmd.GetInt("offset"))}};
  // No status means no filter: the parameter is left out rather than sent empty.
  if (const std::string& status = cmd.GetString("status"); !status.empty()) {
    query["status"] = status;
  }
  // The empty third argument stands where a request body would go, so that the query lands in the
  // fourth.
  std::string body = Call("GET", QueuePath(project, args[0]) + "/messages", {}, query);
  PrintList(body, {"id", "status", "attempts", "available_at", "locked_until", "last_error"},
            "(no messages)");
}

void RunQueueRetry(cli::Command&, const cli::Args& args) {
  CallAndPrint("POST", MessagePath(RequireProject(), args) + "/retry");
}

// Uses the bare message path with no action after it; ack, nack and retry add theirs to the same
// path.
void RunQueueDeleteMessage(cli::Command&, const cli::Args& args) {
  Call("DELETE", MessagePath(RequireProject(), args));
  Println("deleted");
}

}  // namespace

void RegisterQueue(cli::Command& root) {
  cli::Command& group = root.Add({.use = "queue", .short_help = "Project message queues"});
  // Put on the group once, since each handler here calls RequireProject. In the project group the
  // flag is added command by command instead.
  addProjectFlag(group);

  group.Add({.use = "list", .short_help = "List queues with status counts", .args = cli::NoArgs()},
            RunQueueList);

  cli::Command& create =
      group.Add({.use = "create <name>", .short_help = "Create a queue", .args = cli::ExactArgs(1)},
                RunQueueCreate);
  // These defaults reach the server through RunQueueCreate, so changing one changes the queues
  // that are created without flags.
  create.Int("visibility", 0, 30, "Visibility timeout in seconds");
  create.Int("max-attempts", 0, 5, "Max delivery attempts before dead-lettering");

  group.Add({.use = "get <name>",
             .short_help = "Get queue details",
             .args = cli::ExactArgs(1),
             .arg_values = {QueueNames()}},
            RunQueueGet);

  cli::Command& update = group.Add({.use = "update <name>",
                                    .short_help = "Update queue config",
                                    .args = cli::ExactArgs(1),
                                    .arg_values = {QueueNames()}},
                                   RunQueueUpdate);
  // These zeros are never sent: RunQueueUpdate reads a flag only when it was given on the command
  // line.
  update.Int("visibility", 0, 0, "New visibility timeout in seconds");
  update.Int("max-attempts", 0, 0, "New max delivery attempts");

  group.Add({.use = "delete <name>",
             .short_help = "Delete a queue and all its messages",
             .args = cli::ExactArgs(1),
             .arg_values = {QueueNames()}},
            RunQueueDelete);

  // Only the first argument has a completer, the queue's name; the payload is the user's own text.
  // The message commands below leave the message id without one in the same way.
  cli::Command& push = group.Add({.use = "push <name> <payload>",
                                  .short_help = "Enqueue a message",
                                  .args = cli::ExactArgs(2),
                                  .arg_values = {QueueNames()}},
                                 RunQueuePush);
  push.Int("delay", 0, 0, "Delay before message becomes available, in seconds");

  cli::Command& receive = group.Add({.use = "receive <name>",
                                     .short_help = "Receive (and lock) the next message",
                                     .args = cli::ExactArgs(1),
                                     .arg_values = {QueueNames()}},
                                    RunQueueReceive);
  // The default must stay 0 or below, or RunQueueReceive would override the queue's timeout on
  // each call.
  receive.Int("visibility", 0, 0, "Override the queue's visibility timeout for this receive");

  group.Add({.use = "ack <name> <message_id>",
             .short_help = "Acknowledge a message (mark done)",
             .args = cli::ExactArgs(2),
             .arg_values = {QueueNames()}},
            RunQueueAck);

  cli::Command& nack = group.Add({.use = "nack <name> <message_id>",
                                  .short_help = "Nack a message (retry or dead-letter)",
                                  .args = cli::ExactArgs(2),
                                  .arg_values = {QueueNames()}},
                                 RunQueueNack);
  nack.String("error", 0, "", "Error message to record on the message");

  cli::Command& messages = group.Add({.use = "messages <name>",
                                      .short_help = "List messages in a queue",
                                      .args = cli::ExactArgs(1),
                                      .arg_values = {QueueNames()}},
                                     RunQueueMessages);
  // The help text and the completion list name the same four states and have to be changed
  // together.
  messages.String("status", 0, "", "Filter: pending|processing|done|dead")
      .CompleteWith(OneOf({"pending", "processing", "done", "dead"}));
  messages.Int("limit", 'n', 100, "Max messages to return");
  messages.Int("offset", 0, 0, "Offset for pagination");

  group.Add({.use = "retry <name> <message_id>",
             .short_help = "Reset a dead/done message back to pending",
             .args = cli::ExactArgs(2),
             .arg_values = {QueueNames()}},
            RunQueueRetry);

  group.Add({.use = "delete-message <name> <message_id>",
             .short_help = "Permanently delete a message",
             .args = cli::ExactArgs(2),
             .arg_values = {QueueNames()}},
            RunQueueDeleteMessage);

  group.SetManSections([] {
    return GroupManSections(
        {{"Create a queue, push a message, take it and acknowledge it:",
          "zori queue create jobs --visibility 60"},
         {"", "zori queue push jobs '{\"task\":\"resize\"}'"},
         {"", "zori queue receive jobs"},
         {"", "zori queue ack jobs MESSAGE_ID"},
         {"List the messages that failed for good:", "zori queue messages jobs --status dead"}});
  });
}

}  // namespace zori::commands
