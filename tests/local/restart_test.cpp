/*
 * Checks what holds from one zori-local process to the next. State is written through the client
 * and read again after Restart(), so it must come from disk. The other tests start further
 * processes while the fixture's server runs, and look at the exit status and message of each.
 */
#include "local/local_platform.h"

namespace zori::testing {
namespace {

class LocalRestartTest : public LocalTest {};

TEST_F(LocalRestartTest, StateSurvivesARestart) {
  Register("alice");
  ASSERT_EQ(Zori({"project", "create", "kept", "--use"}).status, 0);
  ASSERT_EQ(Zori({"kv", "set", "k", "still here"}).status, 0);
  ASSERT_EQ(Zori({"db", "execute", "CREATE TABLE t (x); INSERT INTO t VALUES (7)"}).status, 0);

  Restart();
  EXPECT_EQ(Zori({"kv", "get", "k"}).out, "still here\n");
  EXPECT_EQ(Zori({"db", "query", "SELECT x FROM t"}).out, "X\n-\n7\n");
  EXPECT_NE(Zori({"project", "list"}).out.find("kept"), std::string::npos);
  EXPECT_NE(Zori({"audit", "list"}).out.find("set_kv"), std::string::npos);
}

TEST_F(LocalRestartTest, OneServerPerDataDirectory) {
  LocalServer second(data_.path());
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.process().Wait(std::chrono::seconds(10)), 1);
  EXPECT_NE(second.process().err().find("another zori-local is using"), std::string::npos)
      << second.process().err();
  // The first one still answers.
  EXPECT_EQ(Zori({"health"}).status, 0);
}

TEST_F(LocalRestartTest, HelpAndBadArguments) {
  RunOptions options;
  options.program = ZORI_LOCAL_BINARY;
  options.env = {{"HOME", home_.path()}};
  RunResult help = RunProcess({"--help"}, options);
  EXPECT_EQ(help.status, 0);
  // rfind from position 0 can match at the very start alone, so nothing may be printed before the
  // usage line.
  EXPECT_EQ(help.out.rfind("Usage: zori-local [--listen HOST:PORT] [--data DIR]\n", 0), 0u);
  // The last case asks for the port the fixture's server holds, with another data directory, so
  // that the port is the cause.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--listen", "nowhere"},
        {"--listen", "127.0.0.1:99999"},
        {"--bogus"},
        {"--listen", "127.0.0.1:" + server_->port(), "--data", home_ / "d"}}) {
    RunResult r = RunProcess(args, options);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err.rfind("zori-local: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace zori::testing
