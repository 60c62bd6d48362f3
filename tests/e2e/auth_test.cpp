#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "client/keys.h"
#include "output/json.h"
#include "support/e2e.h"

namespace zori::testing {
namespace {

// A loopback URL nobody listens on: a port that was just free.
std::string ClosedPortURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class AuthTest : public E2eTest {
 protected:
  client::Credentials Saved(const std::string& profile = "") {
    auto creds = client::ParseCredentials(ReadTextFile(CredsFile(profile)));
    EXPECT_TRUE(creds.has_value());
    return creds.value_or(client::Credentials{});
  }

  // A PKCS #8 key file; the text before the block is part of what login
  // must store unchanged.
  std::string WriteKeyFile(const std::string& name, client::PrivateKey* key_out = nullptr) {
    client::PrivateKey key = client::GenerateKey();
    if (key_out) *key_out = key;
    std::string text = "my work key\n" + *client::PrivateKeyPEM(key);
    WriteTextFile(home_ / name, text, 0600);
    return text;
  }
};

// --- register ---------------------------------------------------------------

TEST_F(AuthTest, RegisterSendsNewPublicKeyUnsignedAndSavesTheKeyPair) {
  platform_.On(
      "POST", "/auth/register",
      Reply::Json(201, R"({"user_id":"u-42","default_project_id":"p-7","message":"Welcome"})"));
  RunResult r =
      Run({"auth", "register", "alice", "a@example.com", "--server", platform_.base_url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Registered as alice\n"
            "User ID:         u-42\n"
            "Default project: p-7\n"
            "Message:         Welcome\n"
            "\n"
            "Credentials saved to " +
                CredsFile() + "\n");
  EXPECT_EQ(r.err, "");

  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_FALSE(req.HasHeader("X-Signature"));
  EXPECT_FALSE(req.HasHeader("X-Username"));
  auto body = output::ParseJSON(req.body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(output::WriteCompact(*body), req.body) << "body is not canonical";
  EXPECT_EQ(body->as_object().size(), 3u) << req.body;  // no referral_code key
  EXPECT_EQ(body->GetString("username"), "alice");
  EXPECT_EQ(body->GetString("email"), "a@example.com");

  client::Credentials saved = Saved();
  EXPECT_EQ(FileMode(CredsFile()), 0600);
  EXPECT_EQ(saved.BaseURL, platform_.base_url());
  EXPECT_EQ(saved.Username, "alice");
  EXPECT_EQ(saved.UserID, "u-42");
  EXPECT_EQ(saved.DefaultProjectID, "p-7");
  EXPECT_EQ(saved.ActiveProjectID, "p-7");
  // The stored private key is the one whose public half was registered.
  auto key = client::ParsePrivateKeyPEM(saved.PrivateKey);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(*client::PublicKeyPEM(*key), body->GetString("public_key"));
  EXPECT_EQ(saved.PublicKey, body->GetString("public_key"));
}

TEST_F(AuthTest, RegisterWithReferralIntoPointedProfileWithoutDefaultProject) {
  WriteTextFile(home_ / ".qorvprofile", "work\n");
  platform_.On("POST", "/auth/register", Reply::Json(201, R"({"user_id":"u-1","message":7})"));
  RunResult r = Run({"auth", "register", "bob", "b@example.com", "--server", platform_.base_url(),
                     "--referral", "REF-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Registered as bob\n"
            "User ID:         u-1\n"
            "Default project: \n"
            "Message:         \n"
            "\n"
            "Credentials saved to " +
                CredsFile("work") + "\n");
  EXPECT_EQ(output::ParseJSON(platform_.Single().body)->GetString("referral_code"), "REF-1");
  EXPECT_FALSE(FileExists(CredsFile()));
  client::Credentials saved = Saved("work");
  EXPECT_EQ(saved.DefaultProjectID, "");
  EXPECT_EQ(saved.ActiveProjectID, "");
}

TEST_F(AuthTest, RegisterOverAProfileKeepsTheOldKeyWhereItCanBeRestored) {
  client::Credentials old = Login();
  const std::string old_file = ReadTextFile(CredsFile());
  platform_.On("POST", "/auth/register",
               Reply::Json(201, R"({"user_id":"u-2","default_project_id":"p-2","message":"Hi"})"));
  platform_.On("GET", "/users/me", Reply::Json(200, R"({"id":"u-1","username":"alice"})"));
  RunResult r =
      Run({"auth", "register", "alice2", "a@example.com", "--server", platform_.base_url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("Registered as alice2\n")) << r.out;
  ASSERT_NE(Saved().PrivateKey, old.PrivateKey);

  const std::string backups = home_ / ".zori/backups";
  EXPECT_EQ(FileMode(backups), 0700);
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(backups)) {
    kept.push_back(entry.path().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(kept[0]).filename().string(),
                               std::regex(R"(default-\d{8}T\d{6}Z\.json)")))
      << kept[0];
  EXPECT_EQ(FileMode(kept[0]), 0600);
  EXPECT_EQ(ReadTextFile(kept[0]), old_file);

  // Copied back, the old identity signs again; logging in with the key the
  // profile already holds makes no further copy.
  WriteTextFile(CredsFile(), ReadTextFile(kept[0]), 0600);
  platform_.Clear();
  RunResult whoami = Run({"auth", "whoami"});
  ASSERT_EQ(whoami.status, 0) << whoami.err;
  EXPECT_TRUE(Signed(platform_.Single(), "/users/me", old.PublicKey));
  WriteTextFile(home_ / "old.pem", old.PrivateKey, 0600);
  RunResult login = Run({"auth", "login", "alice", "old.pem", "--server", platform_.base_url()});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(backups),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AuthTest, RegisterRefusedSavesNothing) {
  platform_.On("POST", "/auth/register", Reply::Json(409, R"({"error":"username taken"})"));
  RunResult r = Run({"auth", "register", "alice", "a@x", "--server", platform_.base_url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Registration failed: HTTP 409: {\"error\":\"username taken\"}\n");
  EXPECT_FALSE(FileExists(CredsFile()));
}

TEST_F(AuthTest, RegisterUnreachableServerIsTheTransportError) {
  std::string server = ClosedPortURL();
  RunResult r = Run({"auth", "register", "alice", "a@x", "--server", server});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Post \"" + server + "/auth/register\": ")) << r.err;
  EXPECT_FALSE(FileExists(CredsFile()));
}

TEST_F(AuthTest, RegisterWithBadProfileNameCreatesNoAccount) {
  RunResult r = Run({"auth", "register", "alice", "a@x", "--server", platform_.base_url(),
                     "--profile", "../escape"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid profile name \"../escape\""), std::string::npos) << r.err;
  EXPECT_EQ(platform_.count(), 0u);
}

// --- login ------------------------------------------------------------------

TEST_F(AuthTest, LoginStoresKeyFileChecksSignedAndRecordsUserId) {
  client::PrivateKey key;
  std::string key_text = WriteKeyFile("alice.pem", &key);
  platform_.On("GET", "/users/me",
               Reply::Json(200, R"({"id":"u-9","is_verified":true,"username":"Alice"})"));
  env_["ZORI_PROJECT_ID"] = "p-env";
  RunResult r = Run({"auth", "login", "alice", "alice.pem", "--server", platform_.base_url()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in as Alice (verified=true)\n");  // the platform's spelling
  EXPECT_EQ(r.err, "");

  std::string public_pem = *client::PublicKeyPEM(key);
  EXPECT_TRUE(Signed(platform_.Single(), "/users/me", public_pem));
  client::Credentials saved = Saved();
  EXPECT_EQ(saved.Username, "alice");
  EXPECT_EQ(saved.BaseURL, platform_.base_url());
  EXPECT_EQ(saved.PrivateKey, key_text);
  EXPECT_EQ(saved.PublicKey, public_pem);
  EXPECT_EQ(saved.UserID, "u-9");
  EXPECT_EQ(saved.ActiveProjectID, "p-env");
  EXPECT_EQ(saved.DefaultProjectID, "");
}

TEST_F(AuthTest, LoginAnswerWithoutFieldsPrintsEmptyNameAndFalse) {
  WriteKeyFile("k.pem");
  platform_.On("GET", "/users/me", Reply::Text(200, "not json"));
  RunResult r = Run({"auth", "login", "alice", home_ / "k.pem", "--server", platform_.base_url(),
                     "--profile", "p1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in as  (verified=false)\n");
  EXPECT_EQ(Saved("p1").UserID, "");
}

// A refused or failed check must leave the profile as it was, and nothing
// else behind: the file it would have replaced may hold the account's only
// key, and may be a link into a dotfiles checkout.
TEST_F(AuthTest, FailedLoginLeavesTheProfileAsItWas) {
  struct Case {
    const char* name;
    bool had_file;
    bool reachable;
    bool linked;  // the credentials file is a link to dotfiles/zori.json
  };
  const std::string dotfile = home_ / "dotfiles/zori.json";
  for (const Case& c : {Case{"refused, previous file", true, true, false},
                        Case{"refused, no previous file", false, true, false},
                        Case{"unreachable, previous file", true, false, false},
                        Case{"refused, previous file behind a link", true, true, true},
                        Case{"refused, link to no file yet", false, true, true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_ / ".zori");
    std::filesystem::remove_all(home_ / "dotfiles");
    platform_.Clear();
    std::string before;
    if (c.had_file) {
      Login("alice");
      ::chmod(CredsFile().c_str(), 0640);
      before = ReadTextFile(CredsFile());
    }
    if (c.linked) {
      std::filesystem::create_directories(home_ / "dotfiles");
      std::filesystem::create_directories(home_ / ".zori");
      if (c.had_file) std::filesystem::rename(CredsFile(), dotfile);
      std::filesystem::create_symlink("../dotfiles/zori.json", CredsFile());
    }
    WriteKeyFile("other.pem");
    platform_.On("GET", "/users/me", Reply::Json(401, R"({"error":"bad signature"})"));
    std::string server = c.reachable ? platform_.base_url() : ClosedPortURL();
    RunResult r = Run({"auth", "login", "mallory", "other.pem", "--server", server});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.reachable) {
      EXPECT_EQ(r.err, "Login failed: HTTP 401: {\"error\":\"bad signature\"}\n");
    } else {
      EXPECT_TRUE(r.err.starts_with("Login failed: Get \"" + server + "/users/me\": ")) << r.err;
    }
    if (c.linked) {
      EXPECT_TRUE(std::filesystem::is_symlink(CredsFile()));
      EXPECT_EQ(std::filesystem::read_symlink(CredsFile()), "../dotfiles/zori.json");
    }
    if (c.had_file) {
      EXPECT_EQ(ReadTextFile(CredsFile()), before);
      EXPECT_EQ(FileMode(CredsFile()), 0640);
    } else {
      EXPECT_FALSE(FileExists(c.linked ? dotfile : CredsFile()));
    }
    // Only the credentials file itself was touched: no copy of the key it
    // held, no temporary file beside it or beside what a link leads to.
    auto names = [](const std::string& dir) {
      std::vector<std::string> out;
      if (!std::filesystem::exists(dir)) return out;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out.push_back(e.path().filename().string());
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(names(home_ / ".zori"), c.had_file || c.linked
                                          ? std::vector<std::string>{"credentials.json"}
                                          : std::vector<std::string>{});
    EXPECT_EQ(names(home_ / "dotfiles"), c.linked && c.had_file
                                             ? std::vector<std::string>{"zori.json"}
                                             : std::vector<std::string>{});
  }
}

// Profiles kept as links into a dotfiles checkout stay links: every save
// writes the file the link leads to, with its mode.
TEST_F(AuthTest, SavesWriteThroughALinkedCredentialsFile) {
  Login("alice");
  const std::string dotfile = home_ / "dotfiles/zori.json";
  std::filesystem::create_directories(home_ / "dotfiles");
  std::filesystem::rename(CredsFile(), dotfile);
  ::chmod(dotfile.c_str(), 0640);
  std::filesystem::create_symlink(dotfile, CredsFile());

  platform_.On("GET", "/users/me", Reply::Json(200, R"({"id":"u-7","username":"bob"})"));
  client::PrivateKey key;
  std::string key_text = WriteKeyFile("bob.pem", &key);
  RunResult login = Run({"auth", "login", "bob", "bob.pem", "--server", platform_.base_url()});
  ASSERT_EQ(login.status, 0) << login.err;
  RunResult use = Run({"project", "use", "p-9"});
  ASSERT_EQ(use.status, 0) << use.err;

  EXPECT_TRUE(std::filesystem::is_symlink(CredsFile()));
  EXPECT_EQ(std::filesystem::read_symlink(CredsFile()), dotfile);
  EXPECT_EQ(FileMode(dotfile), 0640);
  client::Credentials saved = Saved();
  EXPECT_EQ(saved.PrivateKey, key_text);
  EXPECT_EQ(saved.UserID, "u-7");
  EXPECT_EQ(saved.ActiveProjectID, "p-9");
  // The replaced key (alice's) was kept, as for a plain file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_ / ".zori/backups"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(AuthTest, LoginWithUnusableKeyFileSendsNothing) {
  WriteTextFile(home_ / "junk.pem", "no key in here\n");
  WriteTextFile(home_ / "notpkcs8.pem",
                "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n");
  struct Case {
    const char* file;
    const char* err;
  };
  for (const Case& c : {Case{"missing.pem", "Key file not found: missing.pem\n"},
                        Case{"junk.pem", "failed to decode PEM block\n"}}) {
    SCOPED_TRACE(c.file);
    RunResult r = Run({"auth", "login", "alice", c.file, "--server", platform_.base_url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(FileExists(CredsFile()));
  }
  RunResult r = Run({"auth", "login", "alice", "notpkcs8.pem", "--server", platform_.base_url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("failed to parse private key: ")) << r.err;
  EXPECT_EQ(platform_.count(), 0u);
}

// --- whoami -----------------------------------------------------------------

TEST_F(AuthTest, WhoamiPrintsAlignedSummary) {
  Login("alice", "proj1");
  platform_.On(
      "GET", "/users/me",
      Reply::Json(200,
                  R"({"username":"alice","id":"u-1","email":"a@x","email_verified":true,)"
                  R"("is_verified":false,"is_admin":false,"created_at":"2024-05-01T10:00:00Z"})"));
  RunResult r = Run({"auth", "whoami"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Username:        alice\n"
            "User ID:         u-1\n"
            "Email:           a@x\n"
            "Email verified:  true\n"
            "Verified:        false\n"
            "Admin:           false\n"
            "Active project:  proj1\n"
            "Created:         2024-05-01T10:00:00Z\n");
  client::Credentials creds = Saved();
  EXPECT_TRUE(Signed(platform_.Single(), "/users/me", creds.PublicKey));
}

TEST_F(AuthTest, WhoamiProjectFallsBackToEnvironmentThenNone) {
  Login("alice", "");
  platform_.On("GET", "/users/me", Reply::Json(200, R"({"username":"alice","id":12})"));
  RunResult none = Run({"auth", "whoami"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out,
            "Username:        alice\n"
            "User ID:         12\n"
            "Email:           <nil>\n"
            "Email verified:  <nil>\n"
            "Verified:        <nil>\n"
            "Admin:           <nil>\n"
            "Active project:  (none)\n"
            "Created:         <nil>\n");
  env_["ZORI_PROJECT_ID"] = "p-env";
  RunResult env = Run({"auth", "whoami"});
  EXPECT_NE(env.out.find("\nActive project:  p-env\n"), std::string::npos) << env.out;
}

TEST_F(AuthTest, WhoamiErrorStatusIsReportedOnStderr) {
  Login();
  platform_.On("GET", "/users/me", Reply::Json(403, R"({"error":"nope"})"));
  RunResult r = Run({"auth", "whoami"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 403: {\"error\":\"nope\"}\n");
}

// --- verify-email, resend-code, challenge -------------------------------------

TEST_F(AuthTest, AccountStepsPostSignedAndPrintTheAnswer) {
  client::Credentials creds = Login();
  struct Case {
    std::vector<std::string> args;
    const char* path;
    const char* body;
  };
  for (const Case& c :
       {Case{{"auth", "verify-email", "123456"}, "/auth/verify-email", R"({"code":"123456"})"},
        Case{{"auth", "resend-code", "ignored"}, "/auth/verify-email/resend", ""},
        Case{{"auth", "challenge", "I <3 code & tests"},
             "/auth/challenge/chat",
             R"({"message":"I \u003c3 code \u0026 tests"})"}}) {
    SCOPED_TRACE(c.path);
    platform_.Clear();
    platform_.On("POST", c.path, Reply::Json(200, R"({"status":"ok","next":{"round":2}})"));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"next\": {\n    \"round\": 2\n  },\n  \"status\": \"ok\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, c.body);
    EXPECT_TRUE(Signed(req, c.path, creds.PublicKey));
  }
}

TEST_F(AuthTest, AccountStepErrorPrintsBodyAndExitsOne) {
  Login();
  platform_.On("POST", "/auth/verify-email", Reply::Json(400, R"({"error":"wrong code"})"));
  RunResult r = Run({"auth", "verify-email", "000000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"wrong code\"\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AuthTest, CommandsNeedingCredentialsSayHowToRegister) {
  for (std::vector<std::string> args : {std::vector<std::string>{"auth", "whoami"},
                                        {"auth", "export-key"},
                                        {"auth", "resend-code"},
                                        {"auth", "challenge", "hi"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no credentials found; run: zori auth register --profile <name>\n");
  }
  EXPECT_EQ(platform_.count(), 0u);
}

// --- export-key ---------------------------------------------------------------

TEST_F(AuthTest, ExportKeyPrintsStoredTextExactly) {
  client::Credentials creds = Login();
  RunResult priv = Run({"auth", "export-key"});
  EXPECT_EQ(priv.status, 0);
  EXPECT_EQ(priv.out, creds.PrivateKey);
  RunResult pub = Run({"auth", "export-key", "--public"});
  EXPECT_EQ(pub.status, 0);
  EXPECT_EQ(pub.out, creds.PublicKey);

  creds.PublicKey.clear();
  WriteTextFile(CredsFile(), client::SerializeCredentials(creds), 0600);
  RunResult none = Run({"auth", "export-key", "--public"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
}

}  // namespace
}  // namespace zori::testing
