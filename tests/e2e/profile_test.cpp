/*
 * Runs the profile subcommands and compares exit status, both output streams and the files left
 * behind. Login stores a credentials file for a named profile, or the default file when no name is
 * given, and CredsFile gives the path that the expected text is built from. The active profile
 * comes from the --profile flag, ZORI_PROFILE in env_ or a .qorvprofile pointer file, so tests set
 * one of these before calling Run. Changes to env_, cwd_ and the home directory last for the rest
 * of a test, so the order of setup and runs matters.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class ProfileTest : public E2eTest {};

// An empty listing counts as success: the hint goes to standard output and standard error stays
// empty.
TEST_F(ProfileTest, ListWithNothingSaysHowToCreateOne) {
  RunResult r = Run({"profile", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No profiles found. Create one with: zori auth register --profile <name>\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ProfileTest, ListWithOnlyTheDefaultFileMarksIt) {
  Login();
  RunResult r = Run({"profile", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The mark is padded to 8 characters and the name to 20, each followed by one space, so
  // "(default)" is followed by 12 spaces.
  EXPECT_EQ(r.out,
            "ACTIVE   PROFILE              PATH\n"
            "*        (default)            " +
                CredsFile() + "\n");
}

// The long name has 26 characters, past the 20 of its column: it is printed whole with one space
// before the path, and only that row is shifted.
TEST_F(ProfileTest, ListMarksTheFlaggedProfileAndKeepsLongNamesWhole) {
  Login();
  Login("alice", "p", "work");
  Login("alice", "p", "a-profile-name-over-twenty");
  // A stray file beside the profiles must not become a row.
  WriteTextFile(home_ / ".zori/profiles/notes.txt", "x");
  RunResult r = Run({"profile", "list", "--profile", "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The default file comes first, then a-profile-name-over-twenty before work, although work was
  // stored earlier.
  EXPECT_EQ(r.out,
            "ACTIVE   PROFILE              PATH\n"
            "         (default)            " +
                CredsFile() +
                "\n"
                "         a-profile-name-over-twenty " +
                CredsFile("a-profile-name-over-twenty") +
                "\n"
                "*        work                 " +
                CredsFile("work") + "\n");
}

// An active name without a file is no error for the listing: the status stays 0, and work is not
// marked in its place.
TEST_F(ProfileTest, ListMarksNothingForAnActiveNameWithoutFile) {
  Login("alice", "p", "work");
  env_["ZORI_PROFILE"] = "gone";
  RunResult r = Run({"profile", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ACTIVE   PROFILE              PATH\n"
            "         work                 " +
                CredsFile("work") + "\n");
}

// A pointer naming a profile that may not be used stops the commands that
// need credentials, not the listing: it names no file, so no row is marked.
TEST_F(ProfileTest, ListUnderAPointerToAnUnusableNameMarksNothing) {
  Login();
  Login("alice", "p", "work");
  // Three shapes of unusable name: a path through the parent, a slash inside, and the parent
  // alone.
  for (const char* pointer : {"../evil\n", "a/b\n", "..\n"}) {
    SCOPED_TRACE(pointer);
    WriteTextFile(cwd_ + "/.qorvprofile", pointer);
    RunResult r = Run({"profile", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "ACTIVE   PROFILE              PATH\n"
              "         (default)            " +
                  CredsFile() +
                  "\n"
                  "         work                 " +
                  CredsFile("work") + "\n");
    // With no name argument show depends on the pointer, so it fails even though both credentials
    // files exist.
    EXPECT_EQ(Run({"profile", "show"}).status, 1);
  }
}

// The pointer selects a throughout: naming b overrides it for one run, and the run without a name
// returns to a.
TEST_F(ProfileTest, ShowNamedProfileBeatsThePointerFile) {
  Login("alice", "p-a", "a");
  Login("bob", "p-b", "b");
  WriteTextFile(home_ / ".qorvprofile", "a\n");
  RunResult named = Run({"profile", "show", "b"});
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out,
            "Profile:         b\n"
            "Credentials:     " +
                CredsFile("b") +
                "\n"
                "Server:          " +
                platform_.base_url() +
                "\n"
                "Username:        bob\n"
                "Active project:  p-b\n");
  RunResult pointed = Run({"profile", "show"});
  ASSERT_EQ(pointed.status, 0) << pointed.err;
  EXPECT_TRUE(pointed.out.starts_with("Profile:         a\n")) << pointed.out;
}

TEST_F(ProfileTest, ShowWithoutSelectionIsTheDefaultFile) {
  // Nobody has logged in, so these variables are the only source of credentials. The path of the
  // default file is printed although the file does not exist, and the user name stays blank.
  env_["ZORI_BASE_URL"] = "http://127.0.0.1:1";
  env_["ZORI_PROJECT_ID"] = "p-env";
  RunResult r = Run({"profile", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Profile:         (default)\n"
            "Credentials:     " +
                CredsFile() +
                "\n"
                "Server:          http://127.0.0.1:1\n"
                "Username:        \n"
                "Active project:  p-env\n");
  // ZORI_PROJECT_ID is still set here, but a project id without a server does not count as
  // credentials.
  env_.erase("ZORI_BASE_URL");
  RunResult none = Run({"profile", "show", "nosuch"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "no credentials found; run: zori auth register --profile <name>\n");
}

TEST_F(ProfileTest, UseWritesThePointerFileAndLastOneWins) {
  Login("a", "p", "first");
  Login("b", "p", "second");
  RunResult one = Run({"profile", "use", "first"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "Profile set to \"first\" in .qorvprofile\n");
  RunResult two = Run({"profile", "use", "second"});
  EXPECT_EQ(two.status, 0) << two.err;
  // The whole file is compared, so a second use has to replace the first name and not append to
  // it.
  EXPECT_EQ(ReadTextFile(home_ / ".qorvprofile"), "second\n");
  // Commands run below the directory now use it.
  WriteTextFile(home_ / "sub/dir/.keep", "");
  // The pointer now lies two levels above the working directory, so show has to find it by looking
  // upwards.
  cwd_ = home_ / "sub/dir";
  RunResult show = Run({"profile", "show"});
  EXPECT_TRUE(show.out.starts_with("Profile:         second\n")) << show.out;
}

TEST_F(ProfileTest, UseOfMissingProfileWritesNothing) {
  RunResult r = Run({"profile", "use", "ghost"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "Profile \"ghost\" does not exist at " + CredsFile("ghost") +
          "\n"
          "Create it first: zori auth register --profile ghost  OR  zori auth login --profile "
          "ghost <user> <key>\n");
  EXPECT_FALSE(FileExists(home_ / ".qorvprofile"));
}

TEST_F(ProfileTest, DeleteRemovesTheFileAndReportsMissingOnes) {
  Login("alice", "p", "work");
  RunResult r = Run({"profile", "delete", "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted profile \"work\"\n");
  EXPECT_FALSE(FileExists(CredsFile("work")));

  // Deleting is not silently repeatable: the second run finds no file and fails.
  RunResult again = Run({"profile", "delete", "work"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Profile \"work\" not found\n");
}

// ZORI_PROFILE goes on naming the deleted profile. That alone gives the usual error for missing
// credentials, and once ZORI_BASE_URL is set the same name no longer stands in the way.
TEST_F(ProfileTest, DeletingTheActiveProfileFallsBackToTheEnvironment) {
  Login("alice", "p", "work");
  env_["ZORI_PROFILE"] = "work";
  ASSERT_EQ(Run({"profile", "delete", "work"}).status, 0);
  RunResult gone = Run({"auth", "export-key"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "no credentials found; run: zori auth register --profile <name>\n");
  env_["ZORI_BASE_URL"] = platform_.base_url();
  RunResult env = Run({"profile", "show"});
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_NE(env.out.find("Server:          " + platform_.base_url() + "\n"), std::string::npos);
}

// Names typed as arguments become file names under the profiles directory:
// one that leads out of it must not read, point at or delete anything.
TEST_F(ProfileTest, NamesLeavingTheProfilesDirectoryAreRefused) {
  Login();  // ~/.zori/credentials.json, which "../credentials" would address
  for (const char* cmd : {"show", "use", "delete"}) {
    SCOPED_TRACE(cmd);
    RunResult r = Run({"profile", cmd, "../credentials"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("invalid profile name \"../credentials\"")) << r.err;
  }
  // The delete round must have left the default file in place, and the use round must not have
  // written a pointer.
  EXPECT_TRUE(FileExists(CredsFile()));
  EXPECT_FALSE(FileExists(home_ / ".qorvprofile"));
}

TEST_F(ProfileTest, QuotedNamesEscapeSpecialCharacters) {
  // Quotes and a tab are allowed in a profile name; only the message escapes them, which keeps it
  // on one line.
  Login("alice", "p", "say \"hi\"\tnow");
  RunResult r = Run({"profile", "use", "say \"hi\"\tnow"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Profile set to \"say \\\"hi\\\"\\tnow\" in .qorvprofile\n");
}

}  // namespace
}  // namespace zori::testing
