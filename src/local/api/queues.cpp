// /projects/{project}/queues: message queues with at-least-once delivery.
// A received message is locked for the visibility time-out; not acked by
// then it becomes pending again, and a message that has used up its
// delivery attempts is dead-lettered instead. Locks expire lazily: every
// call settles the expired ones first, so no timer is needed.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>

#include "local/api/fields.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// Visibility and delay are in seconds, as in the API; the table holds milliseconds, so they are
// multiplied by 1000 when stored. The upper bounds come to 43200 seconds (12 hours) for a lock and
// 604800 (7 days) for a delay.
constexpr int64_t kDefaultVisibility = 30;
constexpr int64_t kMaxVisibility = 12 * 3600;
constexpr int64_t kDefaultMaxAttempts = 5;
constexpr int64_t kMaxMaxAttempts = 1000;
constexpr int64_t kMaxDelay = 7 * 24 * 3600;
// 1 MiB, compared with the byte length of the payload text.
constexpr size_t kMaxPayload = 1 << 20;
constexpr size_t kMaxError = 2000;
constexpr int64_t kDefaultMessageLimit = 100;
constexpr int64_t kMaxMessageLimit = 1000;
// Stored as last_error by ExpireLocks, so a reader can tell a lock that ran out from an error
// reported through Nack.
constexpr std::string_view kExpiredLock = "not acknowledged within the visibility time-out";

// `seq` gives the order of pushing, and AUTOINCREMENT keeps a deleted number from being used
// again; `id` is what callers see. Deleting a project removes its queues, and deleting a queue
// removes its messages, through the two foreign keys. The index starts with the columns that are
// compared for equality when looking for a message to deliver, then the time it becomes available.
const Schema kQueueSchema{"queues", {R"sql(
CREATE TABLE queues (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  visibility_seconds INTEGER NOT NULL,
  max_attempts INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
) WITHOUT ROWID;
CREATE TABLE queue_messages (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  queue TEXT NOT NULL,
  payload TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'done', 'dead')),
  attempts INTEGER NOT NULL DEFAULT 0,
  available_at_ms INTEGER NOT NULL,
  locked_until_ms INTEGER,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (project_id, queue) REFERENCES queues(project_id, name) ON DELETE CASCADE
);
CREATE INDEX queue_messages_by_state
  ON queue_messages(project_id, queue, status, available_at_ms, seq);
)sql"}};

// An unfinished query: the caller binds the project id first and must add GROUP BY q.name, with
// any further condition before it. A CASE without ELSE is NULL and count skips NULLs, so each
// count takes in one status. The LEFT JOIN keeps a queue without messages, with four zeros.
constexpr const char* kQueueColumns =
    "SELECT q.name, q.visibility_seconds, q.max_attempts, q.created_at, q.updated_at, "
    "count(CASE WHEN m.status = 'pending' THEN 1 END) AS pending, "
    "count(CASE WHEN m.status = 'processing' THEN 1 END) AS processing, "
    "count(CASE WHEN m.status = 'done' THEN 1 END) AS done, "
    "count(CASE WHEN m.status = 'dead' THEN 1 END) AS dead "
    "FROM queues q LEFT JOIN queue_messages m ON m.project_id = q.project_id "
    "AND m.queue = q.name WHERE q.project_id = ? ";

// Milliseconds as a UTC time with its milliseconds: locks are short.
Value MsText(const Value& ms) {
  // A message that is not locked has NULL here and is shown as null rather than as a time.
  if (ms.kind() != Value::Kind::kInt) return Value();
  int64_t v = ms.as_int();
  std::string seconds = Platform::TimeText(v / 1000);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(v % 1000));
  // Drops the last character of the whole-second text, its zone letter, and puts it back after the
  // fraction. For 61005 ms, v / 1000 is 61 and v % 1000 is 5, which gives ".005Z".
  return Value(seconds.substr(0, seconds.size() - 1) + fraction);
}

// A message row as the API shows it.
Value MessageJson(Value row) {
  // The row must have been selected with both millisecond columns. They are replaced by readable
  // times, so the API does not show the stored form.
  Object& o = row.as_object();
  o["available_at"] = MsText(o["available_at_ms"]);
  o["locked_until"] = MsText(o["locked_until_ms"]);
  o.erase("available_at_ms");
  o.erase("locked_until_ms");
  return row;
}

// Has three outcomes: an error, no value when the key is left out, or a number within both bounds,
// ends included. Callers choose the default themselves, which lets UpdateQueue tell "not given"
// from a given value.
Result<std::optional<int64_t>> Bounded(const Value& body, std::string_view key, int64_t least,
                                       int64_t most) {
  auto value = OptionalInt(body, key);
  // `value` is a Result around an optional: this line passes on an error, *value asks whether a
  // number was given, and **value is the number.
  if (!value) return value;
  if (*value && (**value < least || **value > most)) {
    return Refuse(400, std::string(key) + " must be between " + std::to_string(least) + " and " +
                           std::to_string(most));
  }
  return value;
}

// Locks whose time is up: the message goes back to pending, or to the dead
// letters when it has had all its attempts.
Result<void> ExpireLocks(Platform& platform, const std::string& project_id) {
  // `attempts` was raised at receive time, so with max_attempts 5 the lock of the fifth delivery
  // ends in 'dead' and that of the fourth in 'pending'. SQL evaluates the right-hand sides on the
  // old row, so available_at_ms gets the old lock end although locked_until_ms is cleared in the
  // same statement. That time has passed already, so the message can be received at once. The
  // limit is read from the queue as it is now, not as it was when the message was locked.
  ZORI_TRY(platform.db().Exec(
      "UPDATE queue_messages SET status = CASE WHEN attempts >= (SELECT max_attempts FROM "
      "queues q WHERE q.project_id = queue_messages.project_id AND q.name = queue_messages.queue) "
      "THEN 'dead' ELSE 'pending' END, available_at_ms = locked_until_ms, "
      "locked_until_ms = NULL, last_error = ?, updated_at = ? "
      "WHERE project_id = ? AND status = 'processing' AND locked_until_ms <= ?",
      {kExpiredLock, platform.NowText(), project_id, platform.NowMs()}));
  return {};
}

// A queue the caller may use, as OpenQueue found it.
struct OpenedQueue {
  // `queue` is a snapshot taken before the handler's own transaction. A handler that changes the
  // queue has to read the row again for its answer, as UpdateQueue does.
  ProjectAccess access;
  std::string name;
  Value queue;  // the queue row, with its counts
};

// Finds one queue with its counts, or answers 404. The 404 depends on GROUP BY: an aggregate
// without it returns one row even when nothing matches, and a missing queue would look like an
// empty one.
Result<Value> QueueRow(Platform& platform, const std::string& project_id, const std::string& name) {
  ZORI_TRY_ASSIGN(auto row, platform.db().SelectOne(
                                std::string(kQueueColumns) + "AND q.name = ? GROUP BY q.name",
                                {project_id, name}));
  if (!row) return Refuse(404, "queue not found: " + name);
  return Value(std::move(*row));
}

// Access, the queue's name and row, with expired locks settled.
Result<OpenedQueue> OpenQueue(Platform& platform, const Call& call) {
  // Access is checked before anything else, so a caller without it learns nothing about which
  // queues exist and changes no locks.
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto name, CheckName("queue", call.Param("queue")));
  // Must come before QueueRow, or the counts would still show expired messages as processing. It
  // settles the whole project, not just this queue.
  ZORI_TRY(ExpireLocks(platform, access.id));
  ZORI_TRY_ASSIGN(auto queue, QueueRow(platform, access.id, name));
  return OpenedQueue{access, name, std::move(queue)};
}

// Payloads may be 1 MiB, so answers that only report a state leave them out; Push and Receive
// include them.
enum class Payload { kLeftOut, kIncluded };

// Filters by project and queue as well as by id, so the id of a message in another queue is
// answered with 404. Handlers that call this first may then update by id alone.
Result<Value> MessageRow(Database& db, const OpenedQueue& q, const std::string& id,
                         Payload payload) {
  std::string sql = std::string("SELECT id, queue, ") +
                    (payload == Payload::kIncluded ? "payload, " : "") +
                    "status, attempts, available_at_ms, locked_until_ms, last_error, "
                    "created_at, updated_at FROM queue_messages "
                    "WHERE project_id = ? AND queue = ? AND id = ?";
  ZORI_TRY_ASSIGN(auto row, db.SelectOne(sql, {q.access.id, q.name, id}));
  if (!row) return Refuse(404, "message not found: " + id);
  return MessageJson(Value(std::move(*row)));
}

Result<Reply> ListQueues(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  // There is no queue name to hand to OpenQueue here, so the locks are settled directly, before
  // the counts are taken.
  ZORI_TRY(ExpireLocks(platform, access.id));
  ZORI_TRY_ASSIGN(auto rows,
                  platform.db().Select(
                      std::string(kQueueColumns) + "GROUP BY q.name ORDER BY q.name", {access.id}));
  return Reply::Json(Value(std::move(rows)));
}

Result<Reply> CreateQueue(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto name, RequiredText(body, "name"));
  ZORI_TRY(CheckName("queue", name));
  ZORI_TRY_ASSIGN(auto visibility, Bounded(body, "visibility_seconds", 1, kMaxVisibility));
  ZORI_TRY_ASSIGN(auto attempts, Bounded(body, "max_attempts", 1, kMaxMaxAttempts));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string now = platform.NowText();
    ZORI_TRY_ASSIGN(
        auto inserted,
        db.Exec(
            "INSERT INTO queues (project_id, name, visibility_seconds, max_attempts, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (project_id, name) DO NOTHING",
            {access.id, name, visibility.value_or(kDefaultVisibility),
             attempts.value_or(kDefaultMaxAttempts), now, now}));
    // ON CONFLICT DO NOTHING turns a duplicate name into zero inserted rows instead of an error,
    // so the row count is what tells a new queue from an existing one, whose settings stay
    // untouched.
    if (inserted == 0) return Refuse(409, "queue already exists: " + name);
    ZORI_TRY(platform.Audit(
        call, access.id, "create_queue", "queue", name,
        "visibility=" + std::to_string(visibility.value_or(kDefaultVisibility)) +
            "s, max_attempts=" + std::to_string(attempts.value_or(kDefaultMaxAttempts))));
    ZORI_TRY_ASSIGN(auto queue, QueueRow(platform, access.id, name));
    return Reply::Json(201, queue);
  });
}

Result<Reply> GetQueue(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto q, OpenQueue(platform, call));
  return Reply::Json(q.queue);
}

Result<Reply> UpdateQueue(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto q, OpenQueue(platform, call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto visibility, Bounded(body, "visibility_seconds", 1, kMaxVisibility));
  ZORI_TRY_ASSIGN(auto attempts, Bounded(body, "max_attempts", 1, kMaxMaxAttempts));
  // Nothing to change: the row is returned as found, with no new updated_at and no audit entry.
  // Past this point at least one value is set, so the audit detail is not empty.
  if (!visibility && !attempts) return Reply::Json(q.queue);
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Messages already locked keep their lock; the new time-out applies
    // from the next receive.
    ZORI_TRY(db.Exec(
        "UPDATE queues SET visibility_seconds = COALESCE(?, visibility_seconds), "
        "max_attempts = COALESCE(?, max_attempts), updated_at = ? "
        "WHERE project_id = ? AND name = ?",
        {visibility ? SqlArg(*visibility) : SqlArg(nullptr),
         attempts ? SqlArg(*attempts) : SqlArg(nullptr), platform.NowText(), q.access.id, q.name}));
    std::string detail;
    // With both fields given the log reads, for example, "visibility=60s, max_attempts=3".
    if (visibility) detail = "visibility=" + std::to_string(*visibility) + "s";
    if (attempts) {
      detail +=
          (detail.empty() ? "" : ", ") + std::string("max_attempts=") + std::to_string(*attempts);
    }
    ZORI_TRY(platform.Audit(call, q.access.id, "update_queue", "queue", q.name, detail));
    ZORI_TRY_ASSIGN(auto queue, QueueRow(platform, q.access.id, q.name));
    return Reply::Json(queue);
  });
}

Result<Reply> DeleteQueue(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto q, OpenQueue(platform, call));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // The messages go with it (the foreign key cascades).
    ZORI_TRY(
        db.Exec("DELETE FROM queues WHERE project_id = ? AND name = ?", {q.access.id, q.name}));
    // The total comes from the counts OpenQueue read, since by now the cascade has removed the
    // messages themselves.
    int64_t total = 0;
    for (const char* state : {"pending", "processing", "done", "dead"}) {
      total += q.queue[state].kind() == Value::Kind::kInt ? q.queue[state].as_int() : 0;
    }
    ZORI_TRY(platform.Audit(call, q.access.id, "delete_queue", "queue", q.name,
                            std::to_string(total) + " messages"));
    return Reply::Json(Value(
        Object{{"deleted", Value(true)}, {"name", Value(q.name)}, {"messages", Value(total)}}));
  });
}

Result<Reply> Push(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto q, OpenQueue(platform, call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  if (!body["payload"].is_string()) return Refuse(400, "payload is required (text)");
  const std::string& payload = body["payload"].as_string();
  if (payload.size() > kMaxPayload) {
    return Refuse(413, "payload is larger than " + std::to_string(kMaxPayload) + " bytes");
  }
  // Zero is allowed here, unlike for the other bounded fields, and means the same as leaving the
  // delay out.
  ZORI_TRY_ASSIGN(auto delay, Bounded(body, "delay_seconds", 0, kMaxDelay));
  return platform.Transact([&](Database& db) -> Result<Reply> {
    std::string id = Platform::NewId("msg");
    std::string now = platform.NowText();
    // A delay is only a later available_at_ms: 10 seconds stores now + 10000, and the message is
    // pending from the start, so it counts as pending while it waits. locked_until_ms stays NULL
    // until a receive.
    ZORI_TRY(db.Exec(
        "INSERT INTO queue_messages (id, project_id, queue, payload, status, attempts, "
        "available_at_ms, created_at, updated_at) VALUES (?, ?, ?, ?, 'pending', 0, ?, ?, ?)",
        {id, q.access.id, q.name, payload, platform.NowMs() + delay.value_or(0) * 1000, now, now}));
    // The log records the id and size of the message, not its payload.
    ZORI_TRY(platform.Audit(call, q.access.id, "push_message", "queue", q.name,
                            id + ", " + std::to_string(payload.size()) + " bytes"));
    ZORI_TRY_ASSIGN(auto message, MessageRow(db, q, id, Payload::kIncluded));
    return Reply::Json(201, message);
  });
}

Result<Reply> Receive(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto q, OpenQueue(platform, call));
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto visibility, Bounded(body, "visibility_seconds", 1, kMaxVisibility));
  // A time-out in the request holds for this delivery only; otherwise the queue's own setting is
  // used.
  int64_t seconds = visibility.value_or(q.queue["visibility_seconds"].as_int());
  int64_t max_attempts = q.queue["max_attempts"].as_int();
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // One clock reading serves both the test for due messages and the start of the lock.
    int64_t now_ms = platform.NowMs();
    std::string now = platform.NowText();
    // A lowered max_attempts can leave pending messages past their limit.
    ZORI_TRY(
        db.Exec("UPDATE queue_messages SET status = 'dead', "
                "last_error = COALESCE(last_error, 'delivery attempts used up'), updated_at = ? "
                "WHERE project_id = ? AND queue = ? AND status = 'pending' AND attempts >= ?",
                {now, q.access.id, q.name, max_attempts}));
    // Takes the earliest pushed message among those that are due. If message 1 is delayed by a
    // minute and message 2 is not, 2 is handed out first; once the minute is over, 1 goes ahead of
    // later ones again. Choosing and locking happen in one transaction, so two receivers do not
    // pick the same message.
    ZORI_TRY_ASSIGN(
        auto next,
        db.SelectOne("SELECT id FROM queue_messages WHERE project_id = ? AND queue = ? "
                     "AND status = 'pending' AND available_at_ms <= ? ORDER BY seq LIMIT 1",
                     {q.access.id, q.name, now_ms}));
    // An empty queue is a normal answer with a null message, not an error, so consumers can poll.
    if (!next) return Reply::Json(Value(Object{{"message", Value()}}));
    std::string id = Value(std::move(*next)).GetString("id");
    // The attempt is counted on delivery, not on failure, so a consumer that dies without a word
    // has still used one up. ExpireLocks and Nack rely on this and do not add to the count.
    ZORI_TRY(
        db.Exec("UPDATE queue_messages SET status = 'processing', attempts = attempts + 1, "
                "locked_until_ms = ?, updated_at = ? WHERE id = ?",
                {now_ms + seconds * 1000, now, id}));
    ZORI_TRY(platform.Audit(call, q.access.id, "receive_message", "queue", q.name,
                            id + ", locked " + std::to_string(seconds) + "s"));
    ZORI_TRY_ASSIGN(auto message, MessageRow(db, q, id, Payload::kIncluded));
    // Sent along so the consumer can compare it with `attempts`: when the two are equal, this is
    // the last delivery before the dead letters.
    message.as_object()["max_attempts"] = Value(max_attempts);
    return Reply::Json(Value(Object{{"message", std::move(message)}}));
  });
}

// Runs `change` on one message of the queue when its status is one of
// `from`; 409 otherwise. Answers the message as it ends up.
Result<Reply> Transition(
    Platform& platform, const Call& call, std::string_view operation,
    std::initializer_list<std::string_view> from,
    const std::function<Result<void>(Database&, const OpenedQueue&, const std::string& id,
                                     const Value& message)>& change) {
  ZORI_TRY_ASSIGN(auto q, OpenQueue(platform, call));
  const std::string& id = call.Param("message");
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // The status is read inside the transaction that changes it, so no other request can alter it
    // between the check and the change.
    ZORI_TRY_ASSIGN(auto message, MessageRow(db, q, id, Payload::kLeftOut));
    std::string status = message.GetString("status");
    if (std::find(from.begin(), from.end(), status) == from.end()) {
      std::string wanted;
      // Joins the allowed states for the message: a retry of a pending one is told that it "needs
      // it dead or done".
      for (std::string_view s : from) wanted += (wanted.empty() ? "" : " or ") + std::string(s);
      return Refuse(409, "message " + id + " is " + status + "; " + std::string(operation) +
                             " needs it " + wanted);
    }
    ZORI_TRY(change(db, q, id, message));
    // Read again because `change` decides the new state: a nack may end in pending or in dead, and
    // the audit entry and the answer must show which.
    ZORI_TRY_ASSIGN(auto after, MessageRow(db, q, id, Payload::kLeftOut));
    ZORI_TRY(platform.Audit(call, q.access.id, std::string(operation) + "_message", "queue", q.name,
                            id + ": " + status + " -> " + after.GetString("status")));
    return Reply::Json(after);
  });
}

Result<Reply> Ack(Platform& platform, Call& call) {
  // A lock that expired is gone: the message may be with another consumer
  // by now, so a late ack is refused rather than taken.
  return Transition(
      platform, call, "ack", {"processing"},
      [&](Database& db, const OpenedQueue&, const std::string& id, const Value&) -> Result<void> {
        // The id alone is enough in the WHERE clause, since Transition has already found the
        // message in this project and queue. The row stays as 'done' until it is deleted, or sent
        // round again by Retry.
        ZORI_TRY(
            db.Exec("UPDATE queue_messages SET status = 'done', locked_until_ms = NULL, "
                    "updated_at = ? WHERE id = ?",
                    {platform.NowText(), id}));
        return {};
      });
}

Result<Reply> Nack(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto error, OptionalText(body, "error"));
  // Stays empty when the caller gives no error; it is then bound as NULL and COALESCE keeps the
  // last_error of an earlier delivery.
  std::optional<std::string> text;
  if (error) text = Clip(*error, kMaxError);
  return Transition(
      platform, call, "nack", {"processing"},
      [&](Database& db, const OpenedQueue& q, const std::string& id,
          const Value& message) -> Result<void> {
        // This delivery is already in `attempts`, so with max_attempts 5 a nack on the third
        // delivery gives 'pending' and on the fifth 'dead'.
        bool dead = message["attempts"].as_int() >= q.queue["max_attempts"].as_int();
        // A message that goes back to pending is available from now on, without waiting for the
        // rest of its lock.
        ZORI_TRY(db.Exec(
            "UPDATE queue_messages SET status = ?, locked_until_ms = NULL, available_at_ms = ?, "
            "last_error = COALESCE(?, last_error), updated_at = ? WHERE id = ?",
            {dead ? "dead" : "pending", platform.NowMs(), text ? SqlArg(*text) : SqlArg(nullptr),
             platform.NowText(), id}));
        return {};
      });
}

Result<Reply> Retry(Platform& platform, Call& call) {
  // A fresh start: all attempts again, available at once.
  return Transition(
      platform, call, "retry", {"dead", "done"},
      [&](Database& db, const OpenedQueue&, const std::string& id, const Value&) -> Result<void> {
        // Resetting `attempts` is essential for a dead message: with the old count, the next
        // Receive would see its attempts used up and mark it dead again. last_error is left alone,
        // so the earlier failure can still be read.
        ZORI_TRY(
            db.Exec("UPDATE queue_messages SET status = 'pending', attempts = 0, "
                    "locked_until_ms = NULL, available_at_ms = ?, updated_at = ? "
                    "WHERE id = ?",
                    {platform.NowMs(), platform.NowText(), id}));
        return {};
      });
}

Result<Reply> DeleteMessage(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto q, OpenQueue(platform, call));
  const std::string& id = call.Param("message");
  return platform.Transact([&](Database& db) -> Result<Reply> {
    // Works in any status, a locked message included; its consumer's later ack or nack then gets a
    // 404.
    ZORI_TRY_ASSIGN(
        auto deleted,
        db.Exec("DELETE FROM queue_messages WHERE project_id = ? AND queue = ? AND id = ?",
                {q.access.id, q.name, id}));
    if (deleted == 0) return Refuse(404, "message not found: " + id);
    ZORI_TRY(platform.Audit(call, q.access.id, "delete_message", "queue", q.name, id));
    return Reply::Json(Value(Object{{"deleted", Value(true)}, {"id", Value(id)}}));
  });
}

// Reads a whole number from the query string, or gives the fallback when it is absent. Negative
// numbers pass, and what they mean is up to the caller.
Result<int64_t> QueryNumber(const Call& call, std::string_view name, int64_t fallback) {
  std::string text = call.Query(name);
  if (text.empty()) return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that does not fit, so "12x" parses as 12 with `end`
  // short of the text's end; the second test refuses it. Numbers beyond 64 bits are caught by
  // `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Refuse(400, std::string(name) + " must be a whole number");
  }
  return n;
}

Result<Reply> Messages(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto q, OpenQueue(platform, call));
  ZORI_TRY_ASSIGN(auto limit, QueryNumber(call, "limit", kDefaultMessageLimit));
  // Zero or less means "no particular limit": the default.
  if (limit <= 0) limit = kDefaultMessageLimit;
  // With the line above, a limit of 0 becomes 100 and one of 5000 becomes 1000.
  limit = std::min(limit, kMaxMessageLimit);
  ZORI_TRY_ASSIGN(auto offset, QueryNumber(call, "offset", 0));
  if (offset < 0) return Refuse(400, "offset must not be negative");
  std::string status = call.Query("status");
  // An unknown status is refused, since the query would otherwise answer a misspelt one with an
  // empty list that looks like a true result.
  if (!status.empty() && status != "pending" && status != "processing" && status != "done" &&
      status != "dead") {
    return Refuse(400, "status must be pending, processing, done or dead");
  }
  // The status is bound twice so that one statement serves both the filtered and the full list.
  // Ordering by `seq` puts new messages at the end, so pushes do not shift the earlier pages.
  // Payloads are not selected, which keeps a page of up to 1000 messages small.
  ZORI_TRY_ASSIGN(
      auto rows,
      platform.db().Select(
          "SELECT id, queue, status, attempts, available_at_ms, locked_until_ms, last_error, "
          "created_at, updated_at FROM queue_messages WHERE project_id = ? AND queue = ? "
          "AND (? = '' OR status = ?) ORDER BY seq LIMIT ? OFFSET ?",
          {q.access.id, q.name, status, status, limit, offset}));
  output::Array messages;
  for (Value& row : rows) messages.push_back(MessageJson(std::move(row)));
  return Reply::Json(Value(std::move(messages)));
}

}  // namespace

// Adds the queue tables to the platform's schemas and then the routes, whose paths are built up
// from one another. The handlers hold `platform` by reference, so it must live as long as they can
// be called; the path strings are needed only here.
void RegisterQueues(Router& router, Platform& platform) {
  platform.AddSchema(kQueueSchema);
  const std::string queues = "/projects/{project}/queues";
  const std::string queue = queues + "/{queue}";
  const std::string message = queue + "/messages/{message}";
  router.Add("GET", queues, [&](Call& c) { return ListQueues(platform, c); });
  router.Add("POST", queues, [&](Call& c) { return CreateQueue(platform, c); });
  router.Add("GET", queue, [&](Call& c) { return GetQueue(platform, c); });
  router.Add("PATCH", queue, [&](Call& c) { return UpdateQueue(platform, c); });
  router.Add("DELETE", queue, [&](Call& c) { return DeleteQueue(platform, c); });
  router.Add("POST", queue + "/messages", [&](Call& c) { return Push(platform, c); });
  router.Add("GET", queue + "/messages", [&](Call& c) { return Messages(platform, c); });
  // Receiving is a POST because it changes the message: it takes a lock and uses up an attempt.
  router.Add("POST", queue + "/receive", [&](Call& c) { return Receive(platform, c); });
  router.Add("POST", message + "/ack", [&](Call& c) { return Ack(platform, c); });
  router.Add("POST", message + "/nack", [&](Call& c) { return Nack(platform, c); });
  router.Add("POST", message + "/retry", [&](Call& c) { return Retry(platform, c); });
  router.Add("DELETE", message, [&](Call& c) { return DeleteMessage(platform, c); });
}

}  // namespace zori::local
