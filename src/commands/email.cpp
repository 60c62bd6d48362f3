/*
 * Lets the user manage email accounts and read, send, answer and delete their messages through the
 * platform's HTTP API. RegisterEmail builds the command group and binds each subcommand to a
 * handler. Handlers that lay out an answer themselves fetch it with FetchBody, parse it and print
 * a table or a message view; the rest hand their request to CallAndPrint. The inbox and sent
 * listings share PageMessages for the totals line and the filtering, then reduce each message to
 * the columns they show. The paths hang on an account id, not on a project.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "commands/common.h"
#include "commands/complete.h"
#include "commands/lists.h"
#include "commands/man_sections.h"
#include "commands/register.h"

namespace zori::commands {
namespace {

using output::Object;
using output::Value;

// A limit in bytes, not characters, for subjects in the inbox and sent tables; RunEmailRead prints
// the subject in full.
constexpr size_t kSubjectCellBytes = 50;

std::string AccountPath(const std::string& account_id) { return "/email/accounts/" + account_id; }

// Both kinds of failure end in OrDie: first a request that did not succeed, then a response that
// CheckResponse turns down. Callers therefore go on only with a body that passed both.
std::string FetchBody(const std::string& path, const client::Query& query = {}) {
  auto response = OrDie(client::Request("GET", path, {}, query));
  return OrDie(client::CheckResponse(response));
}

// A whole number the way "%.0f" writes it, 0 when the value is no number.
std::string WholeNumber(const Value& value) {
  const double d = value.is_number() ? value.as_number() : 0.0;
  // The first snprintf has no buffer and only measures. For 1234 it gives 4, so the string gets 5
  // bytes to leave room for the terminating null that the second call writes, and the resize then
  // cuts it back to 4.
  const int size = std::snprintf(nullptr, 0, "%.0f", d);
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.0f", d);
  text.resize(static_cast<size_t>(size));
  return text;
}

// A subject that is missing, not a string or empty gives the same placeholder, in the listings as
// well as in the message view.
std::string SubjectOf(const Value& message) {
  const Value& subject = message["subject"];
  return subject.is_string() && !subject.as_string().empty() ? subject.as_string() : "(no subject)";
}

// The sender's display form, falling back to the bare address.
const Value& FromOf(const Value& message) {
  // Only null falls back; an empty string in from is kept as it is. The result is a reference
  // obtained from message, so message has to outlive its use.
  const Value& from = message["from"];
  return from.is_null() ? message["from_address"] : from;
}

// Prints the "Total/Page" line of a listing page and returns its message
// objects; anything else in the array is not a message and is skipped.
output::Array PageMessages(const Value& page) {
  // Printed before the messages are looked at, so the totals line also precedes the "(inbox
  // empty)" and "(no sent messages)" notices.
  Print("Total: " + WholeNumber(page["total"]) + "  Page: " + WholeNumber(page["page"]) + "\n");
  output::Array messages;
  if (const Value& list = page["messages"]; list.is_array()) {
    for (const Value& message : list.as_array()) {
      if (message.is_object()) messages.push_back(message);
    }
  }
  return messages;
}

void RunEmailList(cli::Command&, const cli::Args&) {
  output::PrintTable(output::ParseJSONArray(FetchBody("/email/accounts")),
                     {"id", "address", "display_name", "created_at"});
}

void RunEmailCreate(cli::Command& cmd, const cli::Args& args) {
  Object body{{"address", Value(args[0])}};
  if (const std::string& name = cmd.GetString("display-name"); !name.empty()) {
    body["display_name"] = Value(name);
  }
  CallAndPrint("POST", "/email/accounts", client::RequestBody::Json(Value(std::move(body))));
}

void RunEmailGet(cli::Command&, const cli::Args& args) {
  CallAndPrint("GET", AccountPath(args[0]));
}

void RunEmailDelete(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", AccountPath(args[0]));
}

void RunEmailInbox(cli::Command& cmd, const cli::Args& args) {
  client::Query query;
  // Zero is the default of both paging flags and stands for not given. It and negative numbers are
  // left out of the query, which leaves the choice to the platform.
  if (int64_t page = cmd.GetInt("page"); page > 0) query["page"] = std::to_string(page);
  if (int64_t per_page = cmd.GetInt("per-page"); per_page > 0) {
    query["per_page"] = std::to_string(per_page);
  }
  Value page = output::ParseJSONObject(FetchBody(AccountPath(args[0]) + "/inbox", query));
  output::Array rows;
  // Each row is built anew because the message itself lacks the sender fallback and the shortened
  // subject, and because is_read is shown under the name read.
  for (const Value& message : PageMessages(page)) {
    rows.emplace_back(
        Object{{"id", message["id"]},
               {"from", FromOf(message)},
               {"subject", Value(std::string(Utf8Prefix(SubjectOf(message), kSubjectCellBytes)))},
               {"read", message["is_read"]},
               {"received_at", message["received_at"]}});
  }
  // The test is on the rows kept from this page, not on the total the platform reports.
  if (rows.empty()) {
    Println("(inbox empty)");
    return;
  }
  output::PrintTable(rows, {"id", "from", "subject", "read", "received_at"});
}

// The view is gathered in one string and printed at the end. The To line is left out unless to is
// an array, but unlike CC it stays when that array is empty.
void RunEmailRead(cli::Command&, const cli::Args& args) {
  Value message = output::ParseJSONObject(FetchBody(AccountPath(args[0]) + "/inbox/" + args[1]));
  std::string out = "From:    " + output::Render(FromOf(message)) + "\n";
  if (const Value& to = message["to"]; to.is_array()) {
    out += "To:      " + joinStrings(to.as_array()) + "\n";
  }
  if (const Value& cc = message["cc"]; cc.is_array() && !cc.as_array().empty()) {
    out += "CC:      " + joinStrings(cc.as_array()) + "\n";
  }
  out += "Subject: " + SubjectOf(message) + "\n";
  out += "Date:    " + output::Render(message["received_at"]) + "\n";
  out += std::string(60, '-') + "\n";
  const Value& text = message["body_text"];
  const Value& html = message["body_html"];
  // Plain text wins when both bodies are there. HTML is printed as its source, without rendering,
  // and only when the text is missing, empty or not a string.
  if (text.is_string() && !text.as_string().empty()) {
    out += text.as_string();
  } else if (html.is_string() && !html.as_string().empty()) {
    out += html.as_string();
  } else {
    out += "(empty body)";
  }
  Println(out);
}

void RunEmailDeleteMessage(cli::Command&, const cli::Args& args) {
  CallAndPrint("DELETE", AccountPath(args[0]) + "/inbox/" + args[1]);
}

// Keeps the order and any duplicates of the given texts. No texts give an empty array, which is
// why RunEmailSend itself leaves cc out when there is none.
Value TextArray(const std::vector<std::string>& texts) {
  output::Array array;
  for (const std::string& text : texts) array.emplace_back(text);
  return Value(std::move(array));
}

void RunEmailSend(cli::Command& cmd, const cli::Args& args) {
  Object body{{"to", TextArray(cmd.GetStringArray("to"))},
              {"subject", Value(cmd.GetString("subject"))},
              {"body", Value(cmd.GetString("body"))}};
  if (const auto& cc = cmd.GetStringArray("cc"); !cc.empty()) body["cc"] = TextArray(cc);
  CallAndPrint("POST", AccountPath(args[0]) + "/send",
               client::RequestBody::Json(Value(std::move(body))));
}

// Only the text goes out; the message id in the path tells the platform what is being answered, so
// there are no recipient or subject flags.
void RunEmailReply(cli::Command& cmd, const cli::Args& args) {
  Object body{{"body", Value(cmd.GetString("body"))}};
  CallAndPrint("POST", AccountPath(args[0]) + "/inbox/" + args[1] + "/reply",
               client::RequestBody::Json(Value(std::move(body))));
}

void RunEmailSent(cli::Command& cmd, const cli::Args& args) {
  client::Query query;
  if (int64_t page = cmd.GetInt("page"); page > 0) query["page"] = std::to_string(page);
  Value page = output::ParseJSONObject(FetchBody(AccountPath(args[0]) + "/sent", query));
  output::Array rows;
  for (const Value& message : PageMessages(page)) {
    // The recipients are joined into one cell for the table; anything but an array gives an empty
    // cell.
    const Value& to = message["to"];
    rows.emplace_back(
        Object{{"id", message["id"]},
               {"to", Value(to.is_array() ? joinStrings(to.as_array()) : "")},
               {"subject", Value(std::string(Utf8Prefix(SubjectOf(message), kSubjectCellBytes)))},
               {"received_at", message["received_at"]}});
  }
  if (rows.empty()) {
    Println("(no sent messages)");
    return;
  }
  output::PrintTable(rows, {"id", "to", "subject", "received_at"});
}

}  // namespace

void RegisterEmail(cli::Command& root) {
  cli::Command& group = root.Add({.use = "email", .short_help = "Email accounts & messaging"});

  group.Add({.use = "list", .short_help = "List accounts"}, RunEmailList);

  cli::Command& create = group.Add(
      {.use = "create <address>", .short_help = "Create email account", .args = cli::ExactArgs(1)},
      RunEmailCreate);
  create.String("display-name", 0, "", "Display name");

  group.Add({.use = "get <account_id>",
             .short_help = "Account details",
             .args = cli::ExactArgs(1),
             .arg_values = {EmailAccountIds()}},
            RunEmailGet);
  group.Add({.use = "delete <account_id>",
             .short_help = "Delete account",
             .args = cli::ExactArgs(1),
             .arg_values = {EmailAccountIds()}},
            RunEmailDelete);

  cli::Command& inbox = group.Add({.use = "inbox <account_id>",
                                   .short_help = "List inbox",
                                   .args = cli::ExactArgs(1),
                                   .arg_values = {EmailAccountIds()}},
                                  RunEmailInbox);
  inbox.Int("page", 0, 0, "Page number");
  inbox.Int("per-page", 0, 0, "Items per page");

  group.Add({.use = "read <account_id> <message_id>",
             .short_help = "Read a message",
             .args = cli::ExactArgs(2),
             .arg_values = {EmailAccountIds()}},
            RunEmailRead);
  group.Add({.use = "delete-message <account_id> <message_id>",
             .short_help = "Delete a message",
             .args = cli::ExactArgs(2),
             .arg_values = {EmailAccountIds()}},
            RunEmailDeleteMessage);

  cli::Command& send = group.Add({.use = "send <account_id>",
                                  .short_help = "Send email",
                                  .args = cli::ExactArgs(1),
                                  .arg_values = {EmailAccountIds()}},
                                 RunEmailSend);
  send.StringArray("to", 0, "Recipient (repeatable)");
  send.StringArray("cc", 0, "CC (repeatable)");
  send.String("subject", 's', "", "Subject");
  send.String("body", 'b', "", "Body");
  // RunEmailSend puts these three into the body without checking them, so it relies on the marks
  // set here; cc is optional and is checked there.
  send.MarkRequired("to");
  send.MarkRequired("subject");
  send.MarkRequired("body");

  cli::Command& reply = group.Add({.use = "reply <account_id> <message_id>",
                                   .short_help = "Reply to message",
                                   .args = cli::ExactArgs(2),
                                   .arg_values = {EmailAccountIds()}},
                                  RunEmailReply);
  reply.String("body", 'b', "", "Reply body");
  reply.MarkRequired("body");

  cli::Command& sent = group.Add({.use = "sent <account_id>",
                                  .short_help = "Sent messages",
                                  .args = cli::ExactArgs(1),
                                  .arg_values = {EmailAccountIds()}},
                                 RunEmailSent);
  sent.Int("page", 0, 0, "Page number");

  group.SetManSections([] {
    return GroupManSections(
        {{"Create a mailbox and send from it:",
          "zori email create hello@example.com --display-name \"Hello Team\""},
         {"", "zori email send ACCOUNT_ID --to bob@example.com -s \"Hi\" -b \"First message\""},
         {"Read the inbox:", "zori email inbox ACCOUNT_ID"}});
  });
}

}  // namespace zori::commands
