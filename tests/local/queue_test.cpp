// Queues against the real local platform: delivery, locks that run out,
// dead letters and their retry.

#include <functional>
#include <thread>

#include "local/local_platform.h"
#include "output/json.h"
#include "support/wait.h"

namespace zori::testing {
namespace {

using namespace std::chrono_literals;

// How long a lock of one second may take to run out on a loaded machine;
// the waits below end as soon as it has.
constexpr auto kLockBound = 15s;

class QueueTest : public LocalTest {
 protected:
  void SetUp() override { Register("alice"); }

  // The received message, or null when none was available.
  output::Value Receive(const std::string& queue) {
    RunResult r = Ok({"queue", "receive", queue});
    if (r.out == "(no message available)\n") return output::Value();
    auto parsed = output::ParseJSON(r.out);
    EXPECT_TRUE(parsed.has_value()) << r.out;
    return parsed ? *parsed : output::Value();
  }

  // The queue's counts as `queue get` shows them: pending processing done dead.
  std::vector<double> Counts(const std::string& queue) {
    output::Value q = Json({"queue", "get", queue});
    std::vector<double> counts;
    for (const char* key : {"pending", "processing", "done", "dead"}) {
      counts.push_back(q[key].is_number() ? q[key].as_number() : -1);
    }
    return counts;
  }

  // The next message to become available, polling for it.
  output::Value ReceiveEventually(const std::string& queue) {
    output::Value message;
    WaitUntil(
        [&] {
          message = Receive(queue);
          return !message.is_null();
        },
        kLockBound, 50ms);
    return message;
  }
};

TEST_F(QueueTest, MessagesAreDeliveredInOrderAndAcked) {
  output::Value created = Json({"queue", "create", "jobs"});
  EXPECT_EQ(created["visibility_seconds"], output::Value(30.0));
  EXPECT_EQ(created["max_attempts"], output::Value(5.0));
  std::string id1 = Json({"queue", "push", "jobs", R"({"n":1})"}).GetString("id");
  Json({"queue", "push", "jobs", "second <&>"});
  EXPECT_EQ(Counts("jobs"), (std::vector<double>{2, 0, 0, 0}));

  output::Value first = Receive("jobs");
  EXPECT_EQ(first.GetString("id"), id1);
  EXPECT_EQ(first.GetString("payload"), R"({"n":1})");
  EXPECT_EQ(first.GetString("status"), "processing");
  EXPECT_EQ(first["attempts"], output::Value(1.0));
  EXPECT_TRUE(first["locked_until"].is_string());
  EXPECT_EQ(Ok({"queue", "ack", "jobs", id1}).out, "acked\n");
  // Done is done: a second ack is refused.
  RunResult twice = Zori({"queue", "ack", "jobs", id1});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("HTTP 409"), std::string::npos) << twice.err;

  output::Value second = Receive("jobs");
  EXPECT_EQ(second.GetString("payload"), "second <&>");
  EXPECT_TRUE(Receive("jobs").is_null());  // the second is locked, nothing else is there
  EXPECT_EQ(Counts("jobs"), (std::vector<double>{0, 1, 1, 0}));

  RunResult table = Ok({"queue", "list"});
  EXPECT_EQ(table.out.substr(0, table.out.find('\n')),
            "NAME  PENDING  PROCESSING  DONE  DEAD  VISIBILITY_SECONDS  MAX_ATTEMPTS");
  RunResult done = Ok({"queue", "messages", "jobs", "--status", "done"});
  EXPECT_NE(done.out.find(id1), std::string::npos) << done.out;
  EXPECT_EQ(done.out.find(second.GetString("id")), std::string::npos) << done.out;

  EXPECT_EQ(Ok({"queue", "delete-message", "jobs", id1}).out, "deleted\n");
  EXPECT_EQ(Zori({"queue", "delete-message", "jobs", id1}).status, 1);
  EXPECT_EQ(Ok({"queue", "delete", "jobs"}).out, "deleted\n");
  EXPECT_EQ(Ok({"queue", "list"}).out, "(no queues)\n");
  EXPECT_EQ(Zori({"queue", "get", "jobs"}).status, 1);
}

TEST_F(QueueTest, UnackedMessageIsRedeliveredAfterItsVisibilityTimeOut) {
  Json({"queue", "create", "q", "--visibility", "1"});
  std::string id = Json({"queue", "push", "q", "work"}).GetString("id");
  EXPECT_EQ(Receive("q")["attempts"], output::Value(1.0));
  output::Value again = ReceiveEventually("q");
  EXPECT_EQ(again.GetString("id"), id);
  EXPECT_EQ(again["attempts"], output::Value(2.0));
  EXPECT_NE(again.GetString("last_error").find("visibility"), std::string::npos);

  // A longer lock for this receive alone outlasts the queue's second: a
  // probe pushed after it, locked for the queue's second, comes back
  // first although the held message is older and would be handed out
  // before it.
  EXPECT_TRUE(WaitUntil([&] { return Counts("q")[0] == 1; }, kLockBound, 50ms));
  output::Value held = Json({"queue", "receive", "q", "--visibility", "30"});
  EXPECT_EQ(held["attempts"], output::Value(3.0));
  std::string probe = Json({"queue", "push", "q", "probe"}).GetString("id");
  EXPECT_EQ(Receive("q").GetString("id"), probe);
  EXPECT_EQ(ReceiveEventually("q").GetString("id"), probe);
  EXPECT_EQ(Ok({"queue", "delete-message", "q", probe}).out, "deleted\n");
  EXPECT_EQ(Ok({"queue", "ack", "q", id}).out, "acked\n");

  // A late ack finds the lock gone: the message was handed back meanwhile.
  std::string late = Json({"queue", "push", "q", "late"}).GetString("id");
  EXPECT_EQ(Receive("q").GetString("id"), late);
  EXPECT_TRUE(WaitUntil([&] { return Counts("q")[0] == 1; }, kLockBound, 50ms));
  EXPECT_EQ(Zori({"queue", "ack", "q", late}).status, 1);
  EXPECT_EQ(Counts("q"), (std::vector<double>{1, 0, 1, 0}));
}

TEST_F(QueueTest, ExhaustedMessagesAreDeadLetteredUntilRetried) {
  // Locks of 30 s unless a step wants one to run out: a slow machine must
  // not turn a nack into a late one.
  Json({"queue", "create", "q", "--max-attempts", "2"});
  std::string id = Json({"queue", "push", "q", "fails"}).GetString("id");

  Receive("q");
  output::Value nacked = Json({"queue", "nack", "q", id, "--error", "boom"});
  EXPECT_EQ(nacked.GetString("status"), "pending");
  EXPECT_EQ(nacked.GetString("last_error"), "boom");
  EXPECT_EQ(Receive("q")["attempts"], output::Value(2.0));
  EXPECT_EQ(Json({"queue", "nack", "q", id}).GetString("status"), "dead");
  EXPECT_TRUE(Receive("q").is_null());
  EXPECT_EQ(Counts("q"), (std::vector<double>{0, 0, 0, 1}));
  RunResult dead = Ok({"queue", "messages", "q", "--status", "dead"});
  EXPECT_NE(dead.out.find(id), std::string::npos) << dead.out;
  EXPECT_NE(dead.out.find("boom"), std::string::npos) << dead.out;

  output::Value retried = Json({"queue", "retry", "q", id});
  EXPECT_EQ(retried.GetString("status"), "pending");
  EXPECT_EQ(retried["attempts"], output::Value(0.0));
  EXPECT_EQ(Zori({"queue", "retry", "q", id}).status, 1);  // only dead or done messages

  // A lock that runs out on the last attempt dead-letters as well.
  Receive("q");
  Json({"queue", "nack", "q", id});
  EXPECT_EQ(Json({"queue", "receive", "q", "--visibility", "1"})["attempts"], output::Value(2.0));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Counts("q") == std::vector<double>{0, 0, 0, 1};
      },
      kLockBound, 50ms))
      << output::WriteCompact(Json({"queue", "get", "q"}));
  EXPECT_TRUE(Receive("q").is_null());

  // Lowering max_attempts dead-letters what has already had that many.
  Json({"queue", "retry", "q", id});
  Json({"queue", "update", "q", "--max-attempts", "1"});
  Receive("q");
  Json({"queue", "nack", "q", id});
  EXPECT_EQ(Counts("q"), (std::vector<double>{0, 0, 0, 1}));
}

TEST_F(QueueTest, DelayedMessagesWaitTheirTurn) {
  Json({"queue", "create", "q"});
  Json({"queue", "push", "q", "much later", "--delay", "600"});
  std::string now = Json({"queue", "push", "q", "now"}).GetString("id");
  EXPECT_EQ(Receive("q").GetString("id"), now);
  EXPECT_TRUE(Receive("q").is_null());
  std::string soon = Json({"queue", "push", "q", "soon", "--delay", "1"}).GetString("id");
  EXPECT_EQ(ReceiveEventually("q").GetString("id"), soon);
  EXPECT_TRUE(Receive("q").is_null());
}

TEST_F(QueueTest, BadRequestsAreRefused) {
  Json({"queue", "create", "q"});
  struct Case {
    std::vector<std::string> args;
    const char* status;  // as it shows on stdout (PrintJSON) or stderr (CheckResponse)
  };
  for (const Case& c : std::vector<Case>{
           {{"queue", "create", "q"}, "queue already exists"},
           {{"queue", "create", "bad/name"}, "queue names are"},
           {{"queue", "create", "bad name"}, "queue names are"},
           {{"queue", "create", "q2", "--visibility", "0"}, "visibility_seconds must be"},
           {{"queue", "create", "q2", "--max-attempts", "0"}, "max_attempts must be"},
           {{"queue", "update", "q", "--visibility", "0"}, "visibility_seconds must be"},
           {{"queue", "push", "q", "x", "--delay", "-1"}, "delay_seconds must be"},
           {{"queue", "push", "nosuch", "x"}, "queue not found: nosuch"},
           {{"queue", "messages", "q", "--status", "bogus"}, "status must be"},
           {{"queue", "ack", "q", "msg_0000"}, "message not found"},
           {{"queue", "nack", "q", "msg_0000"}, "message not found"},
       }) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = Zori(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.status), std::string::npos) << r.out << r.err;
  }
  // Nothing above left a trace.
  EXPECT_EQ(Counts("q"), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(Json({"queue", "get", "q"})["visibility_seconds"], output::Value(30.0));
}

TEST_F(QueueTest, QueuesBelongToTheirProject) {
  Json({"queue", "create", "q"});
  std::string project = CredsField("default_project_id");
  Register("bob", "bob");
  RunResult r = Zori({"queue", "push", "q", "x", "--project", project}, "bob");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("project not found"), std::string::npos) << r.out;
  EXPECT_EQ(Zori({"queue", "list"}, "bob").out, "(no queues)\n");
}

}  // namespace
}  // namespace zori::testing
