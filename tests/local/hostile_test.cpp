// zori-local tried as a hostile user would: SQL that reaches for the
// process, listings that would tell one user about another, guessed codes,
// and the data left behind by crashes, full disks and failed changes. The
// fixture requires the server to stop cleanly after each test.

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

namespace fs = std::filesystem;

int ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every regular file under `dir`, as paths relative to it.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) found.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

class HostileSqlTest : public LocalTest {
 protected:
  void SetUp() override { Register("mallory"); }
};

TEST_F(HostileSqlTest, StatementsThatReachForTheProcessAreRefused) {
  struct Case {
    const char* command;
    std::string sql;
    const char* says;
  };
  const Case cases[] = {
      {"execute",
       "SELECT fts3_tokenizer('evil', x'4141414141414141');"
       "CREATE VIRTUAL TABLE boom USING fts3(content, tokenize=evil);"
       "INSERT INTO boom VALUES ('x')",
       "not allowed"},
      {"query", "SELECT hex(fts3_tokenizer('simple'))", "not allowed"},
      {"query", "SELECT load_extension('libm.so.6')", "not allowed"},
      {"execute", "PRAGMA writable_schema = ON", "not allowed"},
      {"execute", "PRAGMA cache_size = -4000000", "not allowed"},
      {"query", "PRAGMA database_list", "not allowed"},
      {"query", "SELECT zeroblob(50000000)", "too big"},
      {"execute", "CREATE TABLE big AS SELECT randomblob(40000000) AS b", "too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    RunResult r = Zori({"db", c.command, c.sql});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  // Nothing of it happened, and the server still answers.
  EXPECT_EQ(Zori({"db", "query", "SELECT count(*) AS n FROM sqlite_schema"}).out, "N\n-\n0\n");
}

TEST_F(HostileSqlTest, OrdinaryInspectionAndLargeButBoundedValuesStillWork) {
  Ok({"db", "execute",
      "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); PRAGMA user_version = 7"});
  EXPECT_EQ(SqueezeTable(Ok({"db", "query", "SELECT name FROM pragma_table_info('notes')"}).out),
            "NAME\n----\nid\nbody\n");
  EXPECT_EQ(SqueezeTable(Ok({"db", "query", "PRAGMA user_version"}).out),
            "USER_VERSION\n------------\n7\n");
  RunResult large = Ok({"db", "query", "SELECT length(zeroblob(4000000)) = 4000000 AS ok"});
  EXPECT_EQ(SqueezeTable(large.out), "OK\n--\n1\n");
}

class AccessRulesTest : public LocalTest {
 protected:
  void SetUp() override {
    Register("alice");  // the first user administers the platform
    Register("bob", "bob");
  }

  // The newest verification code written for anyone: verification mail
  // is named by the millisecond it was sent.
  std::string LatestCode() {
    std::vector<std::string> mails;
    for (const std::string& name : FilesUnder(data_ / "outbox")) {
      if (name.find("Z-verify_") != std::string::npos) mails.push_back(name);
    }
    if (mails.empty()) return "";
    std::string mail = ReadTextFile(data_ / ("outbox/" + mails.back()));
    size_t at = mail.find("verification code is ");
    return at == std::string::npos ? "" : mail.substr(at + 21, 6);
  }
};

TEST_F(AccessRulesTest, GroupMembersAreShownToAdministratorsAndToThemselves) {
  Register("carol", "carol");
  Ok({"iam", "group", "create", "ops"});
  Ok({"iam", "group", "add-member", "ops", "alice"});
  Ok({"iam", "group", "add-member", "ops", "bob"});
  struct Case {
    const char* profile;
    std::string members;
  };
  const Case cases[] = {{"", "[\"alice\",\"bob\"]"}, {"bob", "[\"bob\"]"}, {"carol", "[]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    output::Value one = Json({"iam", "group", "get", "ops"}, c.profile);
    EXPECT_EQ(output::WriteCompact(one["members"]), c.members);
    output::Value all = Json({"iam", "group", "list"}, c.profile);
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.as_array().size(), 1u);
    EXPECT_EQ(output::WriteCompact(all.as_array()[0]["members"]), c.members);
  }
}

TEST_F(AccessRulesTest, NamesAndAddressesCannotBeTakenFromAnotherUser) {
  // User names differ in more than letter case, and are kept as given.
  RunResult twin =
      Zori({"auth", "register", "ALICE", "a2@example.com", "--server", server_->url()}, "twin");
  EXPECT_EQ(twin.status, 1);
  EXPECT_NE(twin.err.find("HTTP 409"), std::string::npos) << twin.err;
  Register("Dora", "dora");
  EXPECT_NE(Ok({"auth", "whoami"}, "dora").out.find("Username:        Dora\n"), std::string::npos);

  // Bob cannot open a mailbox for the address alice registered with.
  for (const char* address : {"alice@example.com", "Alice@Example.com"}) {
    SCOPED_TRACE(address);
    RunResult r = Zori({"email", "create", address}, "bob");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("already in use"), std::string::npos) << r.out << r.err;
  }
  Ok({"email", "create", "bob@example.com"}, "bob");
  Ok({"email", "create", "alice@example.com"});
}

TEST_F(AccessRulesTest, VerificationCodesAllowAFewAttemptsThenNeedANewCode) {
  std::string code = LatestCode();
  ASSERT_EQ(code.size(), 6u);
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    RunResult r = Zori({"auth", "verify-email", wrong}, "bob");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE((r.out + r.err).find("invalid verification code"), std::string::npos) << r.out;
  }
  // Even the right code is refused now.
  RunResult locked = Zori({"auth", "verify-email", code}, "bob");
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE((locked.out + locked.err).find("too many wrong verification codes"), std::string::npos)
      << locked.out << locked.err;
  Ok({"auth", "resend-code"}, "bob");
  std::string fresh = LatestCode();
  EXPECT_EQ(Json({"auth", "verify-email", fresh}, "bob")["email_verified"], output::Value(true));
}

class DataSafetyTest : public LocalTest {};

TEST_F(DataSafetyTest, ANewDataDirectoryAndItsDatabasesAreTheOwnersOnly) {
  std::string fresh = data_ / "fresh/nested";
  {
    LocalServer server(fresh);
    ASSERT_TRUE(server.ok()) << server.process().err();
    // One exchange before the stop: the server prints its address a moment
    // before it starts taking signals.
    RunResult r =
        Zori({"auth", "register", "first", "first@example.com", "--server", server.url()}, "fresh");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.Stop(), 0) << server.process().err();
  }
  EXPECT_EQ(ModeOf(fresh), 0700);
  EXPECT_EQ(ModeOf(fresh + "/platform.db"), 0600);

  Register("alice");
  Ok({"db", "execute", "CREATE TABLE t (x)"});
  std::string project = CredsField("active_project_id");
  EXPECT_EQ(ModeOf(data_ / ("projects/" + project + "/database.sqlite")), 0600);
}

TEST_F(DataSafetyTest, LeftoversOfACrashAreRemovedAtStart) {
  Register("alice");
  WriteTextFile(home_ / "kept.txt", "kept content");
  Ok({"file", "upload", home_ / "kept.txt", "kept.txt"});
  std::string project = CredsField("active_project_id");
  std::string objects = data_ / ("projects/" + project + "/files/objects");
  std::vector<std::string> before = FilesUnder(objects);
  ASSERT_EQ(before.size(), 1u);

  // A write cut short, and content whose commit never happened.
  std::string orphan(64, 'a');
  fs::create_directories(objects + "/aa");
  WriteTextFile(objects + "/aa/" + orphan, "never committed");
  WriteTextFile(objects + "/aa/.tmp_0123456789abcdef", "half");
  Restart();
  EXPECT_EQ(FilesUnder(objects), before);
  EXPECT_EQ(Ok({"file", "cat", "kept.txt"}).out, "kept content");
}

TEST_F(DataSafetyTest, AFileSizeLimitGivesAnErrorNotADeadServer) {
  Register("alice");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 2 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Restart();  // the new server inherits the limit
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);

  WriteTextFile(home_ / "big.bin", std::string(3 << 20, 'x'));
  RunResult r = Zori({"file", "upload", home_ / "big.bin", "big.bin"});
  EXPECT_EQ(r.status, 1);
  // The body is refused as it is spooled or as it is stored, whichever
  // meets the limit first; both say why.
  std::string said = r.out + r.err;
  std::transform(said.begin(), said.end(), said.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(said.find("file too large"), std::string::npos) << r.out << r.err;
  WriteTextFile(home_ / "small.txt", "fits");
  Ok({"file", "upload", home_ / "small.txt", "small.txt"});
  std::string project = CredsField("active_project_id");
  EXPECT_EQ(FilesUnder(data_ / ("projects/" + project + "/files/objects")).size(), 1u);
}

}  // namespace
}  // namespace zori::testing
