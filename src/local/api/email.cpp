// /email/accounts: a user's e-mail accounts and their mailboxes.
//
// Accounts belong to the user who made them; nobody else sees, reads or
// sends from them. Mail between accounts of this platform is delivered for
// real: the sender keeps a copy in its sent folder and every local
// recipient gets one in its inbox. Nothing leaves this machine: a message
// to any other address is kept as sent, its delivery says it was not
// delivered, and the message is caught as a file under DIR/outbox/ for the
// developer to read.

#include <algorithm>
#include <charconv>
#include <set>

#include "base/strings.h"
#include "local/api/fields.h"
#include "local/api/groups.h"
#include "local/mail_file.h"

namespace zori::local {
namespace {

using output::Array;
using output::Object;
using output::Value;

// Sizes are counted in bytes, not characters, so a name in a non-Latin script reaches its limit
// with fewer letters. Every limit is inclusive: a body of exactly 1 << 20 = 1048576 bytes still
// passes.
constexpr size_t kMaxAddress = 254;
constexpr size_t kMaxDisplayName = 100;
constexpr size_t kMaxSubject = 1000;
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kMaxRecipients = 50;
constexpr int64_t kDefaultPerPage = 20;
constexpr int64_t kMaxPerPage = 100;
constexpr std::string_view kNotDeliveredReason =
    "not delivered: the local platform sends no mail outside this machine";

// seq gives the folder order, so messages stored within the same received_at still sort the same
// way each time. to_list, cc_list and delivery hold JSON arrays as text. status and delivery are
// filled in only on the sender's copy and stay NULL in an inbox. from_address and from_name are
// copied into the row, so a recipient's copy still shows its sender after that account is deleted.
// NOCASE on address makes both the uniqueness check and Deliver's lookup ignore ASCII case.
const Schema kEmailSchema{"email", {R"sql(
CREATE TABLE email_accounts (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  address TEXT NOT NULL UNIQUE COLLATE NOCASE,
  display_name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX email_accounts_by_user ON email_accounts(user_id);
CREATE TABLE email_messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL REFERENCES email_accounts(id) ON DELETE CASCADE,
  folder TEXT NOT NULL CHECK (folder IN ('inbox', 'sent')),
  from_address TEXT NOT NULL,
  from_name TEXT NOT NULL DEFAULT '',
  to_list TEXT NOT NULL,
  cc_list TEXT NOT NULL,
  subject TEXT NOT NULL,
  body_text TEXT NOT NULL,
  in_reply_to TEXT,
  status TEXT,
  delivery TEXT,
  is_read INTEGER NOT NULL DEFAULT 0,
  received_at TEXT NOT NULL
);
CREATE INDEX email_messages_by_folder ON email_messages(account_id, folder, seq);
)sql"}};

// The text stops inside the WHERE clause: the user's id must be the first argument, and callers
// append further conditions and then GROUP BY a.id. The LEFT JOIN keeps accounts without messages,
// whose counts are then 0 because count() skips the NULL that a CASE without a match gives. GROUP
// BY is needed even for a single account: without it the aggregate query would return a row for an
// unknown id too, and the 404 would never be reached.
constexpr const char* kAccountColumns =
    "SELECT a.id, a.address, a.display_name, a.created_at, a.updated_at, "
    "count(CASE WHEN m.folder = 'inbox' THEN 1 END) AS inbox, "
    "count(CASE WHEN m.folder = 'inbox' AND m.is_read = 0 THEN 1 END) AS unread, "
    "count(CASE WHEN m.folder = 'sent' THEN 1 END) AS sent "
    "FROM email_accounts a LEFT JOIN email_messages m ON m.account_id = a.id "
    "WHERE a.user_id = ? ";
// The first argument is the account id; callers append the rest of the condition. It does not
// check who owns the account, so the id has to come from AccountRow.
constexpr const char* kMessageColumns =
    "SELECT id, account_id, folder, from_address, from_name, to_list, cc_list, subject, "
    "body_text, in_reply_to, status, delivery, is_read, received_at FROM email_messages "
    "WHERE account_id = ? ";

// One address, without a display name: something@domain, no blanks or
// characters that would let it stand for several.
bool ValidAddress(std::string_view address) {
  // Exactly one @ with something on both sides: "a@b" passes, since no dot is asked for, while
  // "@b", "a@" and "a@b@c" fail.
  size_t at = address.find('@');
  if (address.size() > kMaxAddress || at == std::string_view::npos || at == 0 ||
      at + 1 == address.size() || address.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return std::none_of(address.begin(), address.end(), [](char c) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed and would
    // be refused as blanks. As it is, UTF-8 addresses pass.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' ||
           c == '(' || c == ')' || c == '\\';
  });
}

// Tab, CR and LF count as control characters, so text that passes is a single line. The cast keeps
// UTF-8 bytes from looking negative and being caught by the < 0x20 test.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Turns a list column back into an array. A value that is not text, or text that does not parse,
// becomes an empty array rather than an error.
Value ParsedList(const Value& text) {
  auto list = output::ParseJSON(text.is_string() ? text.as_string() : "[]");
  return list ? std::move(*list) : Value(Array{});
}

// A message row as the API shows it.
Value MessageJson(Value row) {
  Object& o = row.as_object();
  std::string name = o["from_name"].is_string() ? o["from_name"].as_string() : "";
  std::string address = o["from_address"].is_string() ? o["from_address"].as_string() : "";
  o["from"] = Value(name.empty() ? address : name + " <" + address + ">");
  o["to"] = ParsedList(o["to_list"]);
  o["cc"] = ParsedList(o["cc_list"]);
  o.erase("to_list");
  o.erase("cc_list");
  // Checked first so that an inbox message keeps delivery as null; ParsedList alone would turn it
  // into an empty array.
  if (o["delivery"].is_string()) o["delivery"] = ParsedList(o["delivery"]);
  o["body_html"] = Value("");
  Booleans(row, {"is_read"});
  return row;
}

// Every handler that names an account goes through here, and this is where ownership is enforced:
// the caller's id is part of the query.
Result<Value> AccountRow(Database& db, const Call& call, const std::string& id) {
  ZORI_TRY_ASSIGN(auto row,
                  db.SelectOne(std::string(kAccountColumns) + "AND a.id = ? GROUP BY a.id",
                               {call.Me().id, id}));
  // Someone else's account is as unknown as one that does not exist.
  if (!row) return Refuse(404, "account not found: " + id);
  return Value(std::move(*row));
}

// Finds a message in either folder of the account, already in API form. Callers must have got
// account_id from AccountRow, and those that care about the folder must check it themselves.
Result<Value> MessageRow(Database& db, const std::string& account_id, const std::string& id) {
  ZORI_TRY_ASSIGN(auto row,
                  db.SelectOne(std::string(kMessageColumns) + "AND id = ?", {account_id, id}));
  if (!row) return Refuse(404, "message not found: " + id);
  return MessageJson(Value(std::move(*row)));
}

Result<Reply> ListAccounts(Platform& platform, Call& call) {
  // The address breaks ties between accounts with the same created_at, so the order stays stable.
  ZORI_TRY_ASSIGN(auto rows,
                  platform.db().Select(std::string(kAccountColumns) +
                                           "GROUP BY a.id ORDER BY a.created_at, a.address",
                                       {call.Me().id}));
  return Reply::Json(Value(std::move(rows)));
}

Result<Reply> CreateAccount(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto address, RequiredText(body, "address"));
  if (!ValidAddress(address)) return Refuse(400, "not an e-mail address: " + address);
  ZORI_TRY_ASSIGN(auto name, OptionalText(body, "display_name"));
  std::string display_name = name.value_or("");
  if (display_name.size() > kMaxDisplayName || HasControl(display_name)) {
    return Refuse(400, "display_name is up to " + std::to_string(kMaxDisplayName) +
                           " bytes without control characters");
  }
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Another user's registered address stays theirs: an account for it
    // would receive the mail meant for them.
    ZORI_TRY_ASSIGN(
        auto claimed,
        db.SelectInt("SELECT count(*) FROM users WHERE email = ? COLLATE NOCASE AND id <> ?",
                     {address, call.Me().id}));
    if (claimed) return Refuse(409, "address already in use: " + address);
    std::string id = Platform::NewId("acc");
    std::string now = platform.NowText();
    // DO NOTHING turns a taken address into an inserted count of 0, which becomes a 409 instead of
    // a database error. This also covers an address the caller already has an account for.
    ZORI_TRY_ASSIGN(auto inserted,
                    db.Exec("INSERT INTO email_accounts (id, user_id, address, display_name, "
                            "created_at, updated_at) "
                            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (address) DO NOTHING",
                            {id, call.Me().id, address, display_name, now, now}));
    if (inserted == 0) return Refuse(409, "address already in use: " + address);
    ZORI_TRY(platform.Audit(call, "", "create_email_account", "email_account", address, id));
    // Read back rather than assembled here, so the reply has the same fields as GetAccount, with
    // the message counts at 0.
    ZORI_TRY_ASSIGN(auto account, AccountRow(db, call, id));
    return Reply::Json(201, account);
  });
}

Result<Reply> GetAccount(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto account, AccountRow(platform.db(), call, call.Param("account")));
  return Reply::Json(account);
}

Result<Reply> DeleteAccount(Platform& platform, Call& call) {
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Read before the delete, because the address and message counts are needed for the audit
    // entry and the reply and are gone afterwards.
    ZORI_TRY_ASSIGN(auto account, AccountRow(db, call, call.Param("account")));
    std::string id = account.GetString("id");
    std::string address = account.GetString("address");
    // Its messages go with it; copies delivered to others stay theirs.
    ZORI_TRY(db.Exec("DELETE FROM email_accounts WHERE id = ?", {id}));
    int64_t messages = account["inbox"].as_int() + account["sent"].as_int();
    ZORI_TRY(platform.Audit(call, "", "delete_email_account", "email_account", address,
                            std::to_string(messages) + " messages"));
    return Reply::Json(Value(Object{{"deleted", Value(true)},
                                    {"id", Value(id)},
                                    {"address", Value(address)},
                                    {"messages", Value(messages)}}));
  });
}

// A missing or empty parameter gives the fallback. Otherwise the whole text has to be digits:
// from_chars stops at the first other character, so "12x" is caught by the end check, a number too
// large for int64_t by ec, and "0" or "-3" by n < 1.
Result<int64_t> QueryNumber(const Call& call, std::string_view name, int64_t fallback) {
  std::string text = call.Query(name);
  if (text.empty()) return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return Refuse(400, std::string(name) + " must be a whole number of at least 1");
  }
  return n;
}

// One page of a folder, newest first.
Result<Reply> Folder(Platform& platform, Call& call, std::string_view folder) {
  // Looked up first so that a stranger's account gives 404 before anything about its messages is
  // counted.
  ZORI_TRY_ASSIGN(auto account, AccountRow(platform.db(), call, call.Param("account")));
  ZORI_TRY_ASSIGN(auto page, QueryNumber(call, "page", 1));
  ZORI_TRY_ASSIGN(auto per_page, QueryNumber(call, "per_page", kDefaultPerPage));
  // Too large a page size is lowered, not refused; per_page=500 is answered as 100, and the reply
  // reports the value used.
  per_page = std::min(per_page, kMaxPerPage);
  // Far past the last page is simply empty; the bound keeps the offset sane.
  page = std::min<int64_t>(page, int64_t{1} << 40);
  std::string id = account.GetString("id");
  ZORI_TRY_ASSIGN(
      auto total,
      platform.db().SelectInt(
          "SELECT count(*) FROM email_messages WHERE account_id = ? AND folder = ?", {id, folder}));
  // Page 3 with 20 per page skips (3 - 1) * 20 = 40 rows. Sorting by seq rather than received_at
  // keeps messages from the same moment in a fixed order across pages.
  ZORI_TRY_ASSIGN(auto rows,
                  platform.db().Select(std::string(kMessageColumns) +
                                           "AND folder = ? ORDER BY seq DESC LIMIT ? OFFSET ?",
                                       {id, folder, per_page, (page - 1) * per_page}));
  Array messages;
  for (Value& row : rows) {
    Value message = MessageJson(std::move(row));
    // Listings leave the bodies out; read fetches one.
    message.as_object().erase("body_text");
    message.as_object().erase("body_html");
    messages.push_back(std::move(message));
  }
  return Reply::Json(Value(Object{{"total", Value(total)},
                                  {"page", Value(page)},
                                  {"per_page", Value(per_page)},
                                  {"messages", Value(std::move(messages))}}));
}

Result<Reply> ReadMessage(Platform& platform, Call& call) {
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto account, AccountRow(db, call, call.Param("account")));
    ZORI_TRY_ASSIGN(auto message, MessageRow(db, account.GetString("id"), call.Param("message")));
    // Only the first read of an inbox message writes and is audited; later reads change nothing.
    // as_bool works here because MessageJson has already turned the stored 0 or 1 into a boolean.
    if (message.GetString("folder") == "inbox" && !message["is_read"].as_bool()) {
      ZORI_TRY(
          db.Exec("UPDATE email_messages SET is_read = 1 WHERE id = ?", {message.GetString("id")}));
      ZORI_TRY(platform.Audit(call, "", "read_email", "email_account", account.GetString("address"),
                              message.GetString("id")));
      // The message was fetched before the update, so the flag is set by hand to make the reply
      // agree with the stored row.
      message.as_object()["is_read"] = Value(true);
    }
    return Reply::Json(message);
  });
}

Result<Reply> DeleteMessage(Platform& platform, Call& call) {
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto account, AccountRow(db, call, call.Param("account")));
    const std::string& id = call.Param("message");
    // The account id in the condition keeps a message id from another account from matching; it
    // then counts as not found. Copies of the same mail in other accounts are separate rows and
    // stay.
    ZORI_TRY_ASSIGN(auto deleted,
                    db.Exec("DELETE FROM email_messages WHERE account_id = ? AND id = ?",
                            {account.GetString("id"), id}));
    if (deleted == 0) return Refuse(404, "message not found: " + id);
    ZORI_TRY(platform.Audit(call, "", "delete_email", "email_account", account.GetString("address"),
                            id));
    return Reply::Json(Value(Object{{"deleted", Value(true)}, {"id", Value(id)}}));
  });
}

// --- sending

struct Outgoing {
  Array to;
  Array cc;
  std::string subject;
  std::string body;
  std::optional<std::string> in_reply_to;
};

enum class Presence { kOptional, kRequired };

// Null is accepted only for an optional key and then means no addresses; an optional key may also
// be an empty array. The first bad entry refuses the whole request. Duplicates are kept, since
// Deliver stores the lists as written and removes repeats only when delivering.
Result<Array> Addresses(const Value& body, std::string_view key, Presence presence) {
  const bool required = presence == Presence::kRequired;
  const Value& list = body[key];
  if (list.is_null() && !required) return Array{};
  if (!list.is_array() || (required && list.as_array().empty())) {
    return Refuse(400, std::string(key) + " must be " + (required ? "a non-empty" : "an") +
                           " array of e-mail addresses");
  }
  for (const Value& address : list.as_array()) {
    if (!address.is_string()) {
      return Refuse(400, std::string(key) + " must be an array of e-mail addresses");
    }
    if (!ValidAddress(address.as_string())) {
      return Refuse(400, "not an e-mail address: " + address.as_string());
    }
  }
  return list.as_array();
}

Result<void> CheckContent(const Outgoing& out) {
  // Counts entries as written, before repeats are dropped: 30 in to and 21 in cc is refused even
  // if some are the same address.
  if (out.to.size() + out.cc.size() > kMaxRecipients) {
    return Refuse(400, "a message has at most " + std::to_string(kMaxRecipients) + " recipients");
  }
  // The subject goes out as a mail header, so a line break in it is refused. The body may contain
  // line breaks and is only checked for size.
  if (out.subject.size() > kMaxSubject || HasControl(out.subject)) {
    return Refuse(400, "subject is up to " + std::to_string(kMaxSubject) +
                           " bytes on one line without control characters");
  }
  if (out.body.size() > kMaxBody) {
    return Refuse(413, "body is larger than " + std::to_string(kMaxBody) + " bytes");
  }
  return {};
}

// Stores the sender's copy and delivers one to every local recipient's
// inbox, inside the caller's transaction. The sent message as the API
// shows it, with what became of each recipient.
Result<Value> Deliver(Platform& platform, Database& db, const Call& call, const Value& account,
                      const Outgoing& out) {
  // The clock is read once, so every stored copy and the caught file carry the same moment.
  int64_t now_seconds = platform.Now();
  std::string now = Platform::TimeText(now_seconds);
  std::string account_id = account.GetString("id");
  std::string from = account.GetString("address");
  std::string from_name = account.GetString("display_name");
  // Every copy gets both full lists, repeats included, so each recipient sees the message as it
  // was addressed.
  std::string to = output::WriteCompact(Value(out.to));
  std::string cc = output::WriteCompact(Value(out.cc));
  SqlArg reply_to = out.in_reply_to ? SqlArg(*out.in_reply_to) : SqlArg(nullptr);
  Array delivery;
  std::set<std::string> seen;
  int64_t delivered = 0;
  for (const Array* list : {&out.to, &out.cc}) {
    for (const Value& recipient : *list) {
      const std::string& address = recipient.as_string();
      if (!seen.insert(LowerAscii(address)).second) continue;  // one copy per mailbox
      // The search is not limited to the caller's accounts: a recipient may belong to any user,
      // the sender included, who then gets an inbox copy besides the sent one.
      ZORI_TRY_ASSIGN(auto local,
                      db.SelectOne("SELECT id FROM email_accounts WHERE address = ?", {address}));
      if (!local) {
        delivery.emplace_back(Object{{"address", Value(address)},
                                     {"status", Value("not_delivered")},
                                     {"reason", Value(kNotDeliveredReason)}});
        continue;
      }
      // Each copy gets its own id, so its owner can read or delete it without touching the others.
      // is_read is left to its default of 0, which makes the copy count as unread.
      ZORI_TRY(db.Exec(
          "INSERT INTO email_messages (id, account_id, folder, from_address, from_name, to_list, "
          "cc_list, subject, body_text, in_reply_to, received_at) "
          "VALUES (?, ?, 'inbox', ?, ?, ?, ?, ?, ?, ?, ?)",
          {Platform::NewId("msg"), Value(std::move(*local)).GetString("id"), from, from_name, to,
           cc, out.subject, out.body, reply_to, now}));
      ++delivered;
      delivery.emplace_back(Object{{"address", Value(address)}, {"status", Value("delivered")}});
    }
  }
  int64_t total = static_cast<int64_t>(delivery.size());
  // If only one of two recipients is local, delivered is 1 and total 2, giving "partly_delivered".
  // total cannot be 0, because to has at least one entry and the first one is never a repeat.
  std::string status = delivered == total ? "delivered"
                       : delivered == 0   ? "not_delivered"
                                          : "partly_delivered";
  std::string id = Platform::NewId("msg");
  // Stored after the loop because status and delivery are known only then. is_read is 1, as the
  // sender's own copy is never unread.
  ZORI_TRY(db.Exec(
      "INSERT INTO email_messages (id, account_id, folder, from_address, from_name, to_list, "
      "cc_list, subject, body_text, in_reply_to, status, delivery, is_read, received_at) "
      "VALUES (?, ?, 'sent', ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
      {id, account_id, from, from_name, to, cc, out.subject, out.body, reply_to, status,
       output::WriteCompact(Value(std::move(delivery))), now}));
  if (delivered < total) {
    // One copy for everyone outside, headers as the sender wrote them. It
    // is written before the commit: when it cannot be, nothing is sent.
    CaughtMail mail{.id = id,
                    .date = now_seconds,
                    .from = {from, from_name},
                    .subject = out.subject,
                    .body_text = out.body};
    for (const Value& v : out.to) mail.to.push_back(v.as_string());
    for (const Value& v : out.cc) mail.cc.push_back(v.as_string());
    ZORI_TRY(WriteCaughtMail(platform.data_dir() + "/outbox", mail));
  }
  ZORI_TRY(platform.Audit(call, "", out.in_reply_to ? "reply_email" : "send_email", "email_account",
                          from,
                          id + ": " + std::to_string(delivered) + " of " + std::to_string(total) +
                              " recipients delivered locally"));
  // Read back through MessageRow so the reply has the same form as a later read. The note below is
  // added to this reply only and is not stored.
  ZORI_TRY_ASSIGN(auto sent, MessageRow(db, account_id, id));
  if (delivered < total) {
    sent.as_object()["note"] = Value(
        "mail to addresses without an account on this platform is kept as sent but not "
        "delivered: the local platform sends no outside mail");
  }
  return sent;
}

Result<Reply> Send(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  Outgoing out;
  ZORI_TRY_ASSIGN(auto to, Addresses(body, "to", Presence::kRequired));
  out.to = std::move(to);
  ZORI_TRY_ASSIGN(auto cc, Addresses(body, "cc", Presence::kOptional));
  out.cc = std::move(cc);
  ZORI_TRY_ASSIGN(auto subject, OptionalText(body, "subject"));
  out.subject = subject.value_or("");
  // The text must be present but may be empty. All checks on the request's content come before the
  // transaction, so a malformed message is refused without touching the database.
  if (!body["body"].is_string()) return Refuse(400, "body is required (text)");
  out.body = body["body"].as_string();
  ZORI_TRY(CheckContent(out));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Only the account's owner finds it, so only they send from it.
    ZORI_TRY_ASSIGN(auto account, AccountRow(db, call, call.Param("account")));
    ZORI_TRY_ASSIGN(auto sent, Deliver(platform, db, call, account, out));
    return Reply::Json(201, sent);
  });
}

// Keeps a subject that already starts with "re:" in any case, so prefixes do not pile up: "Hello"
// becomes "Re: Hello", and "RE: Hello" stays as it is. substr(0, 3) is fine for shorter subjects,
// including an empty one.
std::string ReplySubject(const std::string& subject) {
  if (LowerAscii(subject.substr(0, 3)) == "re:") return subject;
  return "Re: " + subject;
}

Result<Reply> ReplyTo(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  if (!body["body"].is_string()) return Refuse(400, "body is required (text)");
  return platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(auto account, AccountRow(db, call, call.Param("account")));
    ZORI_TRY_ASSIGN(auto original, MessageRow(db, account.GetString("id"), call.Param("message")));
    // Needed because MessageRow also finds sent messages, whose from_address is the account
    // itself; a reply to one would go back to its own sender.
    if (original.GetString("folder") != "inbox") {
      return Refuse(400, "only a received message can be replied to");
    }
    Outgoing out;
    // The reply goes to the original sender alone; other recipients of the original are not copied
    // in.
    out.to.emplace_back(original.GetString("from_address"));
    // Clipped because the prefix can make a valid subject too long: 1000 bytes plus "Re: " is
    // 1004, which CheckContent would refuse, leaving that message impossible to answer.
    out.subject = Clip(ReplySubject(original.GetString("subject")), kMaxSubject - 3);
    out.body = body["body"].as_string();
    out.in_reply_to = original.GetString("id");
    ZORI_TRY(CheckContent(out));
    ZORI_TRY_ASSIGN(auto sent, Deliver(platform, db, call, account, out));
    return Reply::Json(201, sent);
  });
}

}  // namespace

// The handlers keep a reference to platform, so it must outlive the router. The path strings are
// locals that end with this function; with [&] captures, a handler that used one would read a dead
// object. The names in braces are the ones the handlers pass to call.Param, so both have to change
// together.
void RegisterEmail(Router& router, Platform& platform) {
  platform.AddSchema(kEmailSchema);
  const std::string accounts = "/email/accounts";
  const std::string account = accounts + "/{account}";
  const std::string message = account + "/inbox/{message}";
  router.Add("GET", accounts, [&](Call& c) { return ListAccounts(platform, c); });
  router.Add("POST", accounts, [&](Call& c) { return CreateAccount(platform, c); });
  router.Add("GET", account, [&](Call& c) { return GetAccount(platform, c); });
  router.Add("DELETE", account, [&](Call& c) { return DeleteAccount(platform, c); });
  router.Add("GET", account + "/inbox", [&](Call& c) { return Folder(platform, c, "inbox"); });
  router.Add("GET", account + "/sent", [&](Call& c) { return Folder(platform, c, "sent"); });
  router.Add("GET", message, [&](Call& c) { return ReadMessage(platform, c); });
  router.Add("DELETE", message, [&](Call& c) { return DeleteMessage(platform, c); });
  router.Add("POST", message + "/reply", [&](Call& c) { return ReplyTo(platform, c); });
  router.Add("POST", account + "/send", [&](Call& c) { return Send(platform, c); });
}

}  // namespace zori::local
