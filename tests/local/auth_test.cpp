/*
 * Runs the account commands against a local platform: registration, login by key, email
 * verification, key replacement, referral codes and administration. Each test registers alice
 * first where it needs a user, since the first user becomes the administrator, and the admin
 * commands later in the test depend on that. Further users and logins get a profile name of their
 * own, so that their credentials do not replace those of alice's default profile.
 */
#include <filesystem>

#include "local/local_platform.h"

namespace zori::testing {
namespace {

class LocalAuthTest : public LocalTest {};

TEST_F(LocalAuthTest, HealthAnswersWithoutCredentials) {
  RunResult r = Zori({"health"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"status\": \"ok\""), std::string::npos) << r.out;
}

TEST_F(LocalAuthTest, FirstUserIsAdministratorAndLoginChecksTheKey) {
  Register("alice");
  RunResult who = Zori({"auth", "whoami"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_NE(who.out.find("Username:        alice\n"), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("Admin:           true\n"), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("Active project:  prj_"), std::string::npos) << who.out;

  Register("bob", "bob");
  RunResult bob = Zori({"auth", "whoami"}, "bob");
  EXPECT_NE(bob.out.find("Admin:           false\n"), std::string::npos) << bob.out;

  // The exported key logs in under its own name and under no other.
  WriteTextFile(home_ / "alice.pem", Zori({"auth", "export-key"}).out, 0600);
  // Logging in under the profile "again" shows that the key file alone is enough, without the
  // credentials registration stored.
  RunResult login =
      Zori({"auth", "login", "alice", home_ / "alice.pem", "--server", server_->url()}, "again");
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "Logged in as alice (verified=true)\n");
  // Same key, other name: bob exists, so the 401 is about the key not being his.
  RunResult wrong =
      Zori({"auth", "login", "bob", home_ / "alice.pem", "--server", server_->url()}, "wrong");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err.rfind("Login failed: HTTP 401: {\"error\":", 0), 0u) << wrong.err;

  // The email is new and only the username is taken, so the conflict must come from the name.
  RunResult taken =
      Zori({"auth", "register", "alice", "x@example.com", "--server", server_->url()}, "dup");
  EXPECT_EQ(taken.status, 1);
  EXPECT_NE(taken.err.find("HTTP 409"), std::string::npos) << taken.err;
}

TEST_F(LocalAuthTest, EmailVerificationUsesTheCodeFromTheOutbox) {
  Register("alice");
  // Seven characters can never equal the six-character code, so this guess is sure to fail. The
  // right code must still work after it.
  RunResult bad = Zori({"auth", "verify-email", "000000x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("invalid verification code"), std::string::npos) << bad.out;
  // The local platform catches the message in its outbox, as any other mail.
  std::string code;
  int messages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_ / "outbox")) {
    ++messages;
    EXPECT_EQ(entry.path().extension(), ".eml") << entry.path();
    std::string mail = ReadTextFile(entry.path());
    // The line breaks on both sides make this match a whole header line and not a part of another
    // one.
    EXPECT_NE(mail.find("\r\nTo: alice@example.com\r\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find("\r\nSubject: Your verification code\r\n"), std::string::npos) << mail;
    size_t at = mail.find("verification code is ");
    // Has to stop the test: with npos the sum at + 21 would wrap round to 20 and cut a code out of
    // unrelated text.
    ASSERT_NE(at, std::string::npos) << mail;
    // "verification code is " has 21 characters, and the code is the six after it.
    code = mail.substr(at + 21, 6);
    // The line break right after the code shows that it ends there, so the six characters taken
    // are all of it.
    EXPECT_NE(mail.find("Run: zori auth verify-email " + code + "\r\n"), std::string::npos);
  }
  // Registration sends exactly one message; with more, the code kept would be that of whichever
  // file was listed last.
  EXPECT_EQ(messages, 1);
  RunResult ok = Zori({"auth", "verify-email", code});
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(Zori({"auth", "whoami"}).out.find("Email verified:  true\n"), std::string::npos);
}

TEST_F(LocalAuthTest, UserUpdateChangesTheKeyThePlatformChecks) {
  Register("alice");
  client::PrivateKey fresh = client::GenerateKey();
  WriteTextFile(home_ / "new.pub", *client::PublicKeyPEM(fresh));
  WriteTextFile(home_ / "new.pem", *client::PrivateKeyPEM(fresh), 0600);
  RunResult bad = Zori({"user", "update", "--public-key-file", home_ / "alice.txt"});
  EXPECT_EQ(bad.status, 1);
  WriteTextFile(home_ / "junk.pub", "not a key");
  // The file can be read but holds no key, so the refusal has to say which kind is expected.
  RunResult junk = Zori({"user", "update", "--public-key-file", home_ / "junk.pub"});
  EXPECT_EQ(junk.status, 1);
  EXPECT_NE(junk.out.find("Ed25519 public key"), std::string::npos) << junk.out;

  // The profile still holds the old private key, so this is the last command it can make before
  // the platform checks against the new one.
  RunResult r = Zori(
      {"user", "update", "--email", "new@example.com", "--public-key-file", home_ / "new.pub"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"email\": \"new@example.com\""), std::string::npos) << r.out;
  // The old profile's key no longer works; the new key does.
  EXPECT_EQ(Zori({"auth", "whoami"}).status, 1);
  // A separate profile takes the new key, as the default one keeps the old key and is refused from
  // now on.
  RunResult login =
      Zori({"auth", "login", "alice", home_ / "new.pem", "--server", server_->url()}, "new");
  EXPECT_EQ(login.status, 0) << login.err;
}

TEST_F(LocalAuthTest, RegistrationSwitchAndReferralCodes) {
  Register("alice");
  // Works because alice, registered first, is the administrator.
  ASSERT_EQ(Zori({"admin", "registration", "disable"}).status, 0);
  RunResult closed =
      Zori({"auth", "register", "bob", "bob@example.com", "--server", server_->url()}, "bob");
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("Registration failed: HTTP 403"), std::string::npos) << closed.err;
  EXPECT_NE(Zori({"admin", "stats"}).out.find("Registration: disabled"), std::string::npos);

  RunResult created = Zori({"admin", "referral", "create", "--note", "for bob"});
  ASSERT_EQ(created.status, 0) << created.err;
  size_t at = created.out.find("Code:    ");
  ASSERT_NE(at, std::string::npos) << created.out;
  // The label with its blanks has 9 characters, so the code runs from at + 9 to the newline. With
  // at = 0 and the newline at 21 the length is 21 - 0 - 9 = 12.
  std::string code = created.out.substr(at + 9, created.out.find('\n', at) - at - 9);
  EXPECT_NE(created.out.find("Note:    for bob\n"), std::string::npos);

  // Registration is still disabled here; the referral code is what lets bob in.
  RunResult joined = Zori({"auth", "register", "bob", "bob@example.com", "--server", server_->url(),
                           "--referral", code},
                          "bob");
  EXPECT_EQ(joined.status, 0) << joined.err;
  // Name and email are both new, which leaves the spent code as the reason for the refusal.
  RunResult again = Zori({"auth", "register", "carol", "c@example.com", "--server", server_->url(),
                          "--referral", code},
                         "carol");
  EXPECT_EQ(again.status, 1) << "a referral code is good for one registration";

  RunResult used = Zori({"admin", "referral", "list", "--status", "used"});
  EXPECT_NE(used.out.find(code), std::string::npos) << used.out;
  EXPECT_NE(used.out.find("bob"), std::string::npos) << used.out;
  EXPECT_EQ(Zori({"admin", "referral", "list", "--status", "active"}).out, "(no results)\n");

  // Revoked codes are refused too.
  RunResult second = Zori({"admin", "referral", "create"});
  // Cut by fixed widths: both labels have 9 characters with their blanks, an id has 20 and a code
  // 12. A change to either format breaks these two lines.
  std::string id = second.out.substr(second.out.find("ID:      ") + 9, 20);
  std::string code2 = second.out.substr(second.out.find("Code:    ") + 9, 12);
  EXPECT_EQ(Zori({"admin", "referral", "revoke", id}).status, 0);
  EXPECT_EQ(Zori({"auth", "register", "dave", "d@example.com", "--server", server_->url(),
                  "--referral", code2},
                 "dave")
                .status,
            1);
}

TEST_F(LocalAuthTest, AdministrationIsForAdministrators) {
  Register("alice");
  Register("bob", "bob");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"admin", "users"},
                                               {"admin", "stats"},
                                               {"admin", "referral", "list"}}) {
    // bob registered second, so he is an ordinary user and each of these commands must be refused.
    RunResult r = Zori(args, "bob");
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_NE(r.err.find("HTTP 403"), std::string::npos) << r.err;
  }
  RunResult users = Zori({"admin", "users"});
  EXPECT_NE(users.out.find("alice"), std::string::npos);
  EXPECT_NE(users.out.find("bob"), std::string::npos);
  EXPECT_NE(Zori({"admin", "stats"}).out.find("Users:        2 (2 verified)"), std::string::npos);

  // Deleting bob takes the projects only he owns.
  std::string bob_id = CredsField("user_id", "bob");
  // The empty profile is alice, and "yes" is the input that confirms the deletion.
  RunResult deleted = Zori({"admin", "user", "delete", bob_id}, "", "yes\n");
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  // The one project is the one bob got on registering; alice's own is the one left in the count
  // below.
  EXPECT_EQ(deleted.out, "Deleted user: bob\nProjects deleted: 1\nServices stopped: 0\n");
  // bob's profile still has its credentials, but the platform no longer knows the user behind
  // them.
  EXPECT_EQ(Zori({"auth", "whoami"}, "bob").status, 1);
  EXPECT_NE(Zori({"admin", "stats"}).out.find("Projects:     1\n"), std::string::npos);
}

}  // namespace
}  // namespace zori::testing
