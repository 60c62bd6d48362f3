// SQLite as the server uses it, in process: bound values, rows as JSON,
// transactions that roll back unless committed, and the lock that keeps
// other threads' statements out of a transaction.

#include "local/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "local/platform.h"
#include "local_unit/platform_fixture.h"
#include "support/process.h"

namespace zori::local {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::Open(dir_ / "test.db", OpenMode::kReadWrite);
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::make_unique<Database>(std::move(*opened));
    ASSERT_TRUE(db_->ExecScript(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, flag INTEGER, x REAL, b BLOB)"));
  }

  int64_t Rows() { return db_->SelectInt("SELECT count(*) FROM t").value_or(-1); }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(StoreTest, ValuesAreBoundAndReadBackAsJson) {
  // A value that reads as SQL stays a value.
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_EQ(db_->Exec("INSERT INTO t (name, flag, x) VALUES (?, ?, ?)", {hostile, true, 2.5})
                .value_or(-1),
            1);
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name, flag, x) VALUES (?, ?, ?)", {"two", false, nullptr}));
  ASSERT_TRUE(db_->ExecScript("INSERT INTO t (name, b) VALUES ('blob', x'00ff')"));

  auto rows = db_->Select("SELECT name, flag, x, b FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  output::Value first = (*rows)[0];
  EXPECT_EQ(output::WriteCompact(first),
            R"({"b":null,"flag":1,"name":"x'); DROP TABLE t; --","x":2.5})");
  Booleans(first, {"flag", "missing"});
  EXPECT_EQ(first["flag"], output::Value(true));
  EXPECT_EQ((*rows)[2]["b"].as_string(), std::string("\0\xff", 2));

  auto one = db_->SelectOne("SELECT name FROM t WHERE name = ?", {"two"});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(output::Value(std::move(**one)).GetString("name"), "two");
  auto none = db_->SelectOne("SELECT name FROM t WHERE name = ?", {"three"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(db_->SelectInt("SELECT id FROM t WHERE name = 'three'").value_or(-1), 0);
  EXPECT_EQ(db_->Exec("UPDATE t SET flag = 1 WHERE name LIKE ?", {"%"}).value_or(-1), 3);
}

TEST_F(StoreTest, ConflictsAre409AndMistakesOurOwn500) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES (?)", {"same"}));
  auto again = db_->Exec("INSERT INTO t (name) VALUES (?)", {"same"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().message, "already exists");

  auto broken = db_->Select("SELECT x FROM nowhere");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 500);
  EXPECT_EQ(broken.error().message, "prepare: no such table: nowhere");
  // Text a caller wrote (a project's own SQL) that fails is the caller's.
  auto prepared = db_->Prepare("SELEC 1");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().status, 400);
}

TEST_F(StoreTest, ANewDatabaseFileIsItsOwnersOnly) {
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "test.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read_only = Database::Open(dir_ / "test.db", OpenMode::kReadOnly);
  ASSERT_TRUE(read_only);
  EXPECT_FALSE(read_only->Exec("INSERT INTO t (name) VALUES ('x')"));
  EXPECT_FALSE(Database::Open(dir_ / "missing.db", OpenMode::kReadOnly));
}

TEST_F(StoreTest, ATransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::Begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ('dropped')"));
    EXPECT_EQ(Rows(), 1) << "seen inside the transaction";
  }
  EXPECT_EQ(Rows(), 0);
  {
    auto tx = Transaction::Begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ('kept')"));
    Transaction moved = std::move(*tx);  // the moved-from one rolls nothing back
    ASSERT_TRUE(moved.Commit());
  }
  EXPECT_EQ(Rows(), 1);
}

TEST_F(StoreTest, AnotherThreadsStatementWaitsForTheTransaction) {
  std::optional<Transaction> tx;
  {
    auto begun = Transaction::Begin(*db_);
    ASSERT_TRUE(begun);
    tx.emplace(std::move(*begun));
  }
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES ('rolled back')"));
  std::promise<void> started;
  auto other = std::async(std::launch::async, [&] {
    started.set_value();
    return db_->Exec("INSERT INTO t (name) VALUES ('other thread')");
  });
  started.get_future().wait();
  // It cannot finish while the transaction holds the handle, however long
  // we give it; had it run inside the transaction, the rollback below would
  // take its row too.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  tx.reset();  // rolls back and lets the other thread in
  auto inserted = other.get();
  ASSERT_TRUE(inserted) << inserted.error().message;
  auto names = db_->Select("SELECT name FROM t");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].GetString("name"), "other thread");
}

// Platform::Transact: one transaction per change, and steps that may only
// run once it has committed.
class PlatformChangeStepsTest : public PlatformFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenPlatform()); }

  Result<Reply> Transact(bool fail, std::vector<std::string>* steps) {
    return platform_->Transact([&](Database& db) -> Result<Reply> {
      ZORI_TRY(db.Exec("INSERT INTO settings (key, value) VALUES ('k', 'v')"));
      platform_->AfterCommit([steps] { steps->push_back("after commit"); });
      steps->push_back("in change");
      if (fail) return Refuse(422, "a later step failed");
      return Reply::NoContent();
    });
  }

  int64_t Settings() {
    return platform_->db().SelectInt("SELECT count(*) FROM settings").value_or(-1);
  }
};

TEST_F(PlatformChangeStepsTest, StepsAfterTheCommitRunOnlyWhenItCommits) {
  std::vector<std::string> steps;
  auto failed = Transact(/*fail=*/true, &steps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 422);
  EXPECT_EQ(Settings(), 0);
  EXPECT_EQ(steps, std::vector<std::string>{"in change"});

  steps.clear();
  ASSERT_TRUE(Transact(/*fail=*/false, &steps));
  EXPECT_EQ(Settings(), 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"in change", "after commit"}));

  // A statement that fails ends the change before anything is queued: the
  // same row again breaks the key.
  steps.clear();
  auto conflict = Transact(/*fail=*/false, &steps);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().status, 409);
  EXPECT_TRUE(steps.empty());

  // Outside a change there is nothing to wait for.
  bool ran = false;
  platform_->AfterCommit([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace zori::local
