/*
 * Drives the credentials store against real files under a temporary HOME and working directory. A
 * profile name, taken from the flag, the environment or a pointer file, picks the credentials
 * file. Loading fills gaps from fallbacks, while saving replaces the file and first backs it up if
 * the private key changes. The inputs are state of the whole process (ProfileFlag, environment
 * variables, working directory), which the fixture sets afresh before each test. Several tests go
 * on to change permissions, limits or links, and then count directory entries to catch stray
 * files.
 */
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "client/credentials.h"
#include "support/process.h"

namespace zori::client {
namespace {

using zori::testing::FileExists;
using zori::testing::FileMode;
using zori::testing::ReadTextFile;
using zori::testing::TempDir;
using zori::testing::WriteTextFile;

// Each test gets its own HOME and working directory and a clean slate of
// the variables that steer profile resolution.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    // Taken before the chdir below, since TearDown has to find its way back from here.
    old_cwd_ = ::getcwd(buf, sizeof buf);
    ::setenv("HOME", home_.path().c_str(), 1);
    for (const char* v : {"ZORI_PROFILE", "ZORI_BASE_URL", "ZORI_PROJECT_ID"}) ::unsetenv(v);
    ProfileFlag.clear();
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the process has already left
    // work_ when that TempDir goes away.
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    ProfileFlag.clear();
  }
  std::string Home(const std::string& rel) { return home_ / rel; }

  TempDir home_, work_;
  std::string old_cwd_;
};

TEST_F(CredentialsTest, SerialisesInFieldOrderWithoutEmptyOptionalKeys) {
  Credentials c{.BaseURL = "http://h", .Username = "a<b>&", .PrivateKey = "L1\nL2\n"};
  EXPECT_EQ(SerializeCredentials(c),
            "{\n"
            "  \"base_url\": \"http://h\",\n"
            "  \"active_project_id\": \"\",\n"
            "  \"default_project_id\": \"\",\n"
            "  \"username\": \"a\\u003cb\\u003e\\u0026\",\n"
            "  \"private_key\": \"L1\\nL2\\n\"\n"
            "}");
  c.UserID = "u1";
  c.PublicKey = "P";
  std::string full = SerializeCredentials(c);
  // The search text spans two neighbouring lines, so it proves the place of user_id, right after
  // username, and not just its presence. The next check does the same for public_key, which comes
  // last and so has no comma.
  EXPECT_NE(full.find("\"username\": \"a\\u003cb\\u003e\\u0026\",\n  \"user_id\": \"u1\",\n"),
            std::string::npos);
  EXPECT_NE(full.find("\"private_key\": \"L1\\nL2\\n\",\n  \"public_key\": \"P\"\n}"),
            std::string::npos);
}

TEST_F(CredentialsTest, ProfilePrecedenceIsFlagThenEnvironmentThenPointerFile) {
  // The sources are added from weakest to strongest and none is taken away again, so each new
  // answer shows that the later source beats those still present.
  WriteTextFile(work_ / ".qorvprofile", "  fromfile\n");
  EXPECT_EQ(ResolveProfile()->name, "fromfile");
  ::setenv("ZORI_PROFILE", "", 1);
  // An empty ZORI_PROFILE counts as unset, and the pointer file still decides.
  EXPECT_EQ(ResolveProfile()->name, "fromfile");
  ::setenv("ZORI_PROFILE", "fromenv", 1);
  EXPECT_EQ(ResolveProfile()->name, "fromenv");
  ProfileFlag = "fromflag";
  EXPECT_EQ(ResolveProfile()->name, "fromflag");
  EXPECT_EQ(*CredsPath(), Home(".zori/profiles/fromflag.json"));
}

TEST_F(CredentialsTest, BlankPointerFileIsPassedOverForTheParentsOne) {
  std::string sub = work_ / "a/b";
  std::filesystem::create_directories(sub);
  WriteTextFile(work_ / "a/.qorvprofile", "parent\n");
  // The nearest pointer file holds only white space, so the search must go on from a/b to a, where
  // it finds "parent".
  WriteTextFile(sub + "/.qorvprofile", " \n");
  ASSERT_EQ(::chdir(sub.c_str()), 0);
  EXPECT_EQ(findProfileFile(), "parent");
}

TEST_F(CredentialsTest, PointerFileIsTrimmedOfUnicodeWhiteSpace) {
  // The bytes are UTF-8: C2 A0 is U+00A0, for instance. U+200B, the last case, is not white space
  // in Unicode and stays in the name. The literals are split because a hex escape swallows all hex
  // digits that follow: "\xA0" joined to "dev" would be read as \xA0de.
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"nbsp",
       "\xC2\xA0"
       "dev"
       "\xC2\xA0",
       "dev"},
      {"nel and em space",
       "\xC2\x85"
       "dev"
       "\xE2\x80\x83\n",
       "dev"},
      {"line separator and ideographic space",
       "\xE2\x80\xA8"
       "dev"
       "\xE3\x80\x80",
       "dev"},
      {"zero width space stays", "dev\xE2\x80\x8B\n", "dev\xE2\x80\x8B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTextFile(work_ / ".qorvprofile", c.content);
    EXPECT_EQ(findProfileFile(), c.want);
  }
  // Only white space counts as blank: the parent's pointer is used.
  std::string sub = work_ / "a";
  std::filesystem::create_directories(sub);
  WriteTextFile(sub + "/.qorvprofile", "\xE3\x80\x80\xC2\xA0\n");
  WriteTextFile(work_ / ".qorvprofile", "parent\n");
  ASSERT_EQ(::chdir(sub.c_str()), 0);
  EXPECT_EQ(findProfileFile(), "parent");
}

TEST_F(CredentialsTest, ProfileNamesThatLeaveTheProfilesDirectoryAreRefused) {
  for (std::string bad : {"../x", "a/b", "..", ".", "a\\b"}) {
    SCOPED_TRACE(bad);
    ProfileFlag = bad;
    auto creds = LoadCredentials();
    ASSERT_FALSE(creds.has_value());
    EXPECT_NE(creds.error().message.find("\"" + bad + "\" (from --profile)"), std::string::npos)
        << creds.error().message;
  }
  ProfileFlag.clear();
  // With the flag cleared, the bad name comes from the pointer file, and the error must name that
  // file as its source.
  WriteTextFile(work_ / ".qorvprofile", "../../etc/passwd\n");
  auto creds = LoadCredentials();
  ASSERT_FALSE(creds.has_value());
  EXPECT_NE(creds.error().message.find(work_ / ".qorvprofile"), std::string::npos);
}

TEST_F(CredentialsTest, LoadFillsBaseUrlAndProjectFromTheirFallbacks) {
  // base_url is empty and ZORI_BASE_URL unset, so the local default applies. The file's
  // default_project_id fills the absent active project ahead of ZORI_PROJECT_ID, giving "dp" and
  // not "envp". The unknown key "extra" does no harm.
  WriteTextFile(Home(".zori/credentials.json"),
                R"({"base_url":"","default_project_id":"dp","username":"u","extra":1})");
  ::setenv("ZORI_PROJECT_ID", "envp", 1);
  auto c = LoadCredentials();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->BaseURL, "http://localhost:9555");
  EXPECT_EQ(c->ActiveProjectID, "dp");
  ::setenv("ZORI_BASE_URL", "http://env", 1);
  EXPECT_EQ(LoadCredentials()->BaseURL, "http://env");
  EXPECT_EQ(*ResolveProject("explicit"), "explicit");
  EXPECT_EQ(*ResolveProject(""), "dp");
}

TEST_F(CredentialsTest, MissingOrDamagedFileFallsBackToTheEnvironment) {
  // This check has to come first: once ZORI_BASE_URL is set below, loading succeeds even though
  // the file cannot be parsed.
  EXPECT_EQ(LoadCredentials().error().message,
            "no credentials found; run: zori auth register --profile <name>");
  WriteTextFile(Home(".zori/credentials.json"), "{not json");
  ::setenv("ZORI_BASE_URL", "http://env", 1);
  auto c = LoadCredentials();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->BaseURL, "http://env");
  EXPECT_EQ(c->Username, "");
  EXPECT_EQ(ResolveProject("").error().message,
            "no active project; use --project <id> or run: zori project use <id>");
  ::setenv("ZORI_PROJECT_ID", "p9", 1);
  EXPECT_EQ(*ResolveProject(""), "p9");
}

TEST_F(CredentialsTest, SaveCreatesPrivateFilesAndKeepsAnExistingMode) {
  ProfileFlag = "work";
  ASSERT_TRUE(SaveCredentials({.BaseURL = "http://a"}).has_value());
  std::string path = Home(".zori/profiles/work.json");
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(Home(".zori/profiles")), 0700);
  EXPECT_EQ(FileMode(Home(".zori")), 0700);
  ::chmod(path.c_str(), 0640);
  ASSERT_TRUE(SaveCredentials({.BaseURL = "http://b"}).has_value());
  // 0640 differs from the 0600 of a new file, so this shows that the second save carried over the
  // mode it found.
  EXPECT_EQ(FileMode(path), 0640);
  EXPECT_EQ(LoadCredentials()->BaseURL, "http://b");
}

TEST_F(CredentialsTest, FailedSaveLeavesThePreviousFileWhole) {
  ASSERT_TRUE(SaveCredentials({.BaseURL = "http://old", .PrivateKey = "KEY"}).has_value());
  std::string path = Home(".zori/credentials.json");
  std::string before = ReadTextFile(path);
  // A file-size limit below the record's size makes the write itself fail.
  struct rlimit old_limit {};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays where it was, so the process may raise
  // the soft one again without privilege.
  small.rlim_cur = 16;
  // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the error
  // then reports as "file too large".
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The private key is the same as before, so no backup is due and the entry count below can
  // expect exactly one file. The limit and handler are put back before the first ASSERT, which
  // could otherwise return with both still changed.
  auto r = SaveCredentials({.BaseURL = "http://new-and-much-longer", .PrivateKey = "KEY"});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("file too large"), std::string::npos) << r.error().message;
  EXPECT_EQ(ReadTextFile(path), before);
  // No temporary file is left behind.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(Home(".zori"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// Root passes permission checks by its capability to override them; for
// its scope this drops that capability from the calling thread, so that a
// read-only directory is one for root too. Elsewhere it does nothing.
class WithoutDacOverride {
 public:
  WithoutDacOverride() {
    // For other users permissions already bind, so there is nothing to drop or restore.
    if (::geteuid() != 0) {
      effective_ = true;
      return;
    }
    // On failure both flags stay false, which tells the caller to skip its test.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Version 3 of the interface spreads the capabilities over two 32-bit words. CAP_DAC_OVERRIDE
    // is 1, which gives word 0, bit 1. The permitted set is left alone, because the destructor
    // needs it to raise the effective bit again.
    lowered[CAP_DAC_OVERRIDE / 32].effective &= ~(1u << (CAP_DAC_OVERRIDE % 32));
    dropped_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    effective_ = dropped_;
  }
  ~WithoutDacOverride() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  // Whether permissions now bind this thread.
  bool effective() const { return effective_; }

 private:
  // Pid 0 stands for the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool effective_ = false;
};

TEST_F(CredentialsTest, SaveIntoAReadOnlyDirectoryFailsAndKeepsTheFile) {
  ASSERT_TRUE(SaveCredentials({.BaseURL = "http://old", .PrivateKey = "KEY"}).has_value());
  std::string dir = Home(".zori");
  std::string path = dir + "/credentials.json";
  std::string before = ReadTextFile(path);
  // 0500 still allows listing and entering the directory, so loading works, but no new file can be
  // created in it.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  // Declared outside the block so that the checks run after the capability and the directory's
  // mode are back.
  Expected<void> saved;
  Expected<Credentials> loaded;
  {
    WithoutDacOverride unprivileged;
    // GTEST_SKIP returns from the test at once, so this branch has to restore the mode itself.
    if (!unprivileged.effective()) {
      ::chmod(dir.c_str(), 0700);
      GTEST_SKIP() << "cannot drop the capability to override permissions";
    }
    saved = SaveCredentials({.BaseURL = "http://new", .PrivateKey = "KEY"});
    loaded = LoadCredentials();
  }
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(saved.has_value());
  // The message shows the name pattern with its X's and not a generated name, which lets the test
  // compare the full text.
  EXPECT_EQ(saved.error().message,
            "open " + dir + "/.credentials.json.tmp-XXXXXX: permission denied");
  EXPECT_EQ(ReadTextFile(path), before);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->BaseURL, "http://old");
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(CredentialsTest, BackupsInOneSecondGetNamesOfTheirOwn) {
  const std::time_t t = 1797376500;  // 2026-12-15T23:15:00Z
  std::vector<std::string> names;
  for (const char* content : {"first", "second", "third"}) {
    auto kept = BackupCredentialsFile(ProfilePath("work"), content, t);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(ReadTextFile(*kept), content);
    names.push_back(kept->substr(kept->rfind('/') + 1));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"work-20261215T231500Z.json", "work-20261215T231500Z-2.json",
                                      "work-20261215T231500Z-3.json"}));
  // The file outside the profiles directory has no profile name, so its backup is called
  // "default".
  auto default_kept = BackupCredentialsFile(Home(".zori/credentials.json"), "x", t);
  ASSERT_TRUE(default_kept.has_value());
  EXPECT_EQ(*default_kept, Home(".zori/backups/default-20261215T231500Z.json"));
}

TEST_F(CredentialsTest, SavingADifferentKeyKeepsTheOldFileFirst) {
  Credentials a{.Username = "a", .PrivateKey = "key-a"};
  ASSERT_TRUE(SaveCredentialsTo(ProfilePath("p"), a).has_value());
  a.ActiveProjectID = "proj";  // same key: nothing to keep
  ASSERT_TRUE(SaveCredentialsTo(ProfilePath("p"), a).has_value());
  EXPECT_FALSE(zori::testing::FileExists(Home(".zori/backups")));
  // Read after the second save, so the backup is compared with the latest content, "proj"
  // included, and not with the first version.
  const std::string before = ReadTextFile(ProfilePath("p"));
  ASSERT_TRUE(SaveCredentialsTo(ProfilePath("p"), {.PrivateKey = "key-b"}).has_value());
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(Home(".zori/backups"))) {
    kept.push_back(e.path().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadTextFile(kept[0]), before);
}

// A credentials file that is a link (into a dotfiles checkout, say) stays a
// link; the file at the end of it gets the new content and keeps its mode,
// or is created 0600.
TEST_F(CredentialsTest, SavingThroughASymbolicLinkReplacesWhatItLeadsTo) {
  namespace fs = std::filesystem;
  const std::string link = Home(".zori/credentials.json");
  const std::string dotfile = Home("dotfiles/zori.json");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // (where, what it holds)
    bool target_exists;
  };
  // A relative target counts from the directory that holds the link: "../dotfiles/zori.json"
  // starts in .zori, and "hop.json" lies beside the first link. In the chain both links must
  // survive.
  const std::vector<Case> cases = {
      {"absolute", {{link, dotfile}}, true},
      {"relative", {{link, "../dotfiles/zori.json"}}, true},
      {"chain", {{link, "hop.json"}, {Home(".zori/hop.json"), dotfile}}, true},
      {"to no file yet", {{link, "../dotfiles/zori.json"}}, false},
  };
  const Credentials creds{.BaseURL = "http://new", .Username = "a", .PrivateKey = "KEY"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are cleared for each case, as create_symlink fails on a name that already exists.
    fs::remove_all(Home(".zori"));
    fs::remove_all(Home("dotfiles"));
    fs::create_directories(Home(".zori"));
    fs::create_directories(Home("dotfiles"));
    if (c.target_exists) {
      WriteTextFile(dotfile, SerializeCredentials({.BaseURL = "http://old", .PrivateKey = "KEY"}),
                    0640);
    }
    for (const auto& [where, what] : c.links) fs::create_symlink(what, where);

    ASSERT_TRUE(SaveCredentialsTo(link, creds).has_value());
    for (const auto& [where, what] : c.links) {
      EXPECT_TRUE(fs::is_symlink(where));
      EXPECT_EQ(fs::read_symlink(where), what);
    }
    EXPECT_EQ(ReadTextFile(dotfile), SerializeCredentials(creds));
    EXPECT_EQ(FileMode(dotfile), c.target_exists ? 0640 : 0600);
    // A temporary file left beside the target would make this 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(Home("dotfiles")), fs::directory_iterator()), 1);
  }

  // Links that lead round in a circle are reported, and nothing is written.
  fs::remove_all(Home(".zori"));
  fs::create_directories(Home(".zori"));
  fs::create_symlink("loop.json", link);
  fs::create_symlink("credentials.json", Home(".zori/loop.json"));
  auto saved = SaveCredentialsTo(link, creds);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "open " + link + ": too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(CredentialsTest, ListProfilesKeepsOnlyJsonFiles) {
  // No profiles directory exists yet, which gives an empty list and not an error.
  EXPECT_TRUE(ListProfiles()->empty());
  WriteTextFile(Home(".zori/profiles/b.json"), "{}");
  WriteTextFile(Home(".zori/profiles/a.json"), "{}");
  WriteTextFile(Home(".zori/profiles/notes.txt"), "");
  // A directory is passed over even though its name ends in .json.
  std::filesystem::create_directories(Home(".zori/profiles/dir.json"));
  EXPECT_EQ(*ListProfiles(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CredentialsTest, WithoutHomePathsAreRelativeToTheWorkingDirectory) {
  ::setenv("HOME", "", 1);
  EXPECT_EQ(*CredsPath(), ".zori/credentials.json");
  EXPECT_EQ(ProfilePath("x"), ".zori/profiles/x.json");
}

}  // namespace
}  // namespace zori::client
