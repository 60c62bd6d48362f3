/*
 * Runs the client's `kv` commands against a local server and checks the output, exit statuses and
 * HTTP codes that come back. Each test registers alice first, since the commands act for a user,
 * and then builds on the keys its own earlier steps left. Expiry is watched from outside, by
 * polling until a get answers 404, with steady-clock limits on both sides. The last test sends its
 * increments from several threads at once.
 */
#include <thread>

#include "local/local_platform.h"
#include "support/wait.h"

namespace zori::testing {
namespace {

class LocalKvTest : public LocalTest {
 protected:
  // Polls `kv get` until the key is gone (404), for at most `bound`.
  bool GoneWithin(const std::string& key, std::chrono::milliseconds bound) {
    return WaitUntil(
        [&] {
          RunResult r = Zori({"kv", "get", key});
          if (r.status == 1 && r.err.find("HTTP 404") != std::string::npos) return true;
          // A failure other than 404 is recorded, so a server that stopped answering cannot pass
          // for an expired key.
          EXPECT_EQ(r.status, 0) << r.err;
          return false;
        },
        bound, std::chrono::milliseconds(200));
  }
};

TEST_F(LocalKvTest, SetGetListIncrAndDelete) {
  Register("alice");
  ASSERT_EQ(Zori({"kv", "set", "user:1", "ada"}).status, 0);
  ASSERT_EQ(Zori({"kv", "set", "user:2", "grace"}).status, 0);
  ASSERT_EQ(Zori({"kv", "set", "other", "x"}).status, 0);
  EXPECT_EQ(Zori({"kv", "get", "user:2"}).out, "grace\n");
  EXPECT_EQ(Zori({"kv", "set", "user:2", "hopper"}).status, 0);
  EXPECT_EQ(Zori({"kv", "get", "user:2"}).out, "hopper\n");

  RunResult list = Zori({"kv", "list", "--prefix", "user:"});
  EXPECT_NE(list.out.find("user:1  3 "), std::string::npos) << list.out;
  // The second column is the length of the value: 6 for `hopper`, where the overwritten `grace`
  // would give 5.
  EXPECT_NE(list.out.find("user:2  6 "), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("other"), std::string::npos) << list.out;
  EXPECT_EQ(Zori({"kv", "list", "--prefix", "%"}).out, "(no keys)\n") << "% is no wildcard";
  // Three keys are stored by now, so ignoring the limit would print more lines.
  EXPECT_EQ(CountOf(Zori({"kv", "list", "-n", "1"}).out, "\n"), 3);

  // An absent key counts as 0, so the steps give 0 + 1 = 1, 1 + 41 = 42 and 42 - 50 = -8.
  EXPECT_EQ(Zori({"kv", "incr", "hits"}).out, "1\n");
  EXPECT_EQ(Zori({"kv", "incr", "hits", "--by", "41"}).out, "42\n");
  EXPECT_EQ(Zori({"kv", "incr", "hits", "--by", "-50"}).out, "-8\n");
  EXPECT_EQ(Zori({"kv", "get", "hits"}).out, "-8\n");
  RunResult text = Zori({"kv", "incr", "user:1"});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.err.find("HTTP 409"), std::string::npos) << text.err;

  EXPECT_EQ(Zori({"kv", "delete", "user:1"}).out, "deleted\n");
  RunResult missing = Zori({"kv", "delete", "user:1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("HTTP 404"), std::string::npos) << missing.err;
  EXPECT_EQ(Zori({"kv", "get", "user:1"}).status, 1);
}

TEST_F(LocalKvTest, KeysExpireAfterTheirTimeToLive) {
  Register("alice");
  ASSERT_EQ(Zori({"kv", "set", "keep", "k"}).status, 0);
  // Taken before the key is set, so the key's three seconds cannot start earlier than this.
  auto set_at = std::chrono::steady_clock::now();
  ASSERT_EQ(Zori({"kv", "set", "session", "s1", "--ttl", "3"}).status, 0);
  RunResult listed = Zori({"kv", "list"});
  size_t row = listed.out.find("\nsession ");
  // On a slow machine the key may rightly have expired before the listing came back, so its row is
  // required only within the three seconds.
  if (std::chrono::steady_clock::now() - set_at < std::chrono::seconds(3)) {
    ASSERT_NE(row, std::string::npos) << listed.out;
    std::string line = listed.out.substr(row + 1, listed.out.find('\n', row + 1) - row - 1);
    EXPECT_EQ(line.find("<nil>"), std::string::npos) << "an expiring key shows when: " << line;
  }
  EXPECT_NE(listed.out.find("\nkeep     1           <nil>"), std::string::npos) << listed.out;

  // Gone once its time is up (and not long after), for get and list alike.
  EXPECT_TRUE(GoneWithin("session", std::chrono::seconds(8)));
  EXPECT_GE(std::chrono::steady_clock::now() - set_at, std::chrono::seconds(3));
  RunResult after = Zori({"kv", "list"});
  EXPECT_EQ(after.out.find("session"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("keep"), std::string::npos) << after.out;

  // An expired counter starts again from zero.
  ASSERT_EQ(Zori({"kv", "set", "n", "5", "--ttl", "1"}).status, 0);
  EXPECT_TRUE(GoneWithin("n", std::chrono::seconds(6)));
  // Counting on from the expired value would give 6.
  EXPECT_EQ(Zori({"kv", "incr", "n"}).out, "1\n");
}

TEST_F(LocalKvTest, ConcurrentIncrementsLoseNoStep) {
  Register("alice");
  constexpr int kClients = 8;
  std::vector<std::thread> clients;
  // Sized in advance, so each thread writes its own element and needs no lock. A status left at -1
  // fails the check below.
  std::vector<int> statuses(kClients, -1);
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, i] { statuses[i] = Zori({"kv", "incr", "counter"}).status; });
  }
  for (auto& t : clients) t.join();
  for (int s : statuses) EXPECT_EQ(s, 0);
  EXPECT_EQ(Zori({"kv", "get", "counter"}).out, std::to_string(kClients) + "\n");
}

}  // namespace
}  // namespace zori::testing
