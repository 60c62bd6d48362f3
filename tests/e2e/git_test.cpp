/*
 * Tests zori's git commands: config, which turns the stored private key into an identity file for
 * ssh, and clone, which starts git with a URL built from the credentials. The tests share a home
 * directory, an environment map and a PATH that they change before calling Run. Most clone tests
 * put a recording script in place of git, while the key checks use the real ssh-keygen and the
 * quoting test the real git. Order matters: credentials must be stored before config can succeed,
 * and clone behaves differently once config has written the identity.
 */
#include <sys/stat.h>

#include <functional>

#include "base/base64.h"
#include "base/pem.h"
#include "client/keys.h"
#include "support/e2e.h"

namespace zori::testing {
namespace {

class GitTest : public E2eTest {
 protected:
  // The path holds no profile name, so profiles share one identity file.
  std::string Identity() const { return home_ / ".zori/id_zodador"; }

  // The public key as ssh prints it, built from the profile's PEM text.
  static std::string SshPublicKey(const std::string& public_pem) {
    PemBlock block;
    EXPECT_TRUE(DecodePEM(public_pem, &block));
    // An Ed25519 public key in DER form ends with its 32 raw key bytes, so the header before them
    // can be skipped without parsing. The decoded block must hold at least 32 bytes.
    std::string raw = block.bytes.substr(block.bytes.size() - 32);
    // ssh puts a four-byte big-endian length before each field: 0x0b is 11 for the type name, 0x20
    // is 32 for the key. The explicit size 19 (4 + 11 + 4) is needed because the literal contains
    // zero bytes, at which a plain string conversion would stop.
    std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + raw;
    return "ssh-ed25519 " + Base64Encode(blob);
  }

  // What the real ssh-keygen reads from the identity file.
  RunResult KeygenPublic() {
    // The -y option derives the public key from the private one, so a match proves that ssh's own
    // tools can read the file.
    return RunProcess({"-y", "-f", Identity()}, {.program = "/usr/bin/ssh-keygen", .env = env_});
  }

  // A `git` first on PATH that records its arguments and standard input,
  // says something on both streams and exits with `status`.
  void FakeGit(int status) {
    // Arguments are written one per line, so a test can see where each begins and ends. The mode
    // must include execute permission, or the PATH lookup would pass the script over.
    WriteTextFile(home_ / "bin/git",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > '" +
                      home_ / "git.args" +
                      "'\n"
                      "cat > '" +
                      home_ / "git.stdin" +
                      "'\n"
                      "echo 'git out'\n"
                      "echo 'git err' >&2\n"
                      "exit " +
                      std::to_string(status) + "\n",
                  0755);
    env_["PATH"] = home_ / "bin" + ":" + env_["PATH"];
  }

  // Keeps the keys from Login and replaces just the base URL, then overwrites the stored file.
  void WriteCreds(const std::string& base_url) {
    client::Credentials c = Login();
    c.BaseURL = base_url;
    WriteTextFile(CredsFile(), client::SerializeCredentials(c), 0600);
  }
};

TEST_F(GitTest, ConfigWritesAnIdentitySshAcceptsAndPrintsTheBlock) {
  client::Credentials creds = Login();
  RunResult r = Run({"git", "config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Identity file saved to: " + Identity() +
                       "\n"
                       "\n"
                       "Add the following to your ~/.ssh/config:\n"
                       "\n"
                       "Host 127.0.0.1-git\n"
                       "  HostName 127.0.0.1\n"
                       "  Port 2222\n"
                       "  User git\n"
                       "  IdentityFile " +
                       Identity() +
                       "\n"
                       "\n"
                       "Clone a project:\n"
                       "  git clone ssh://git@127.0.0.1:2222/<project-slug>.git\n"
                       "\n"
                       "Or with the CLI:\n"
                       "  zori git clone <project-slug>\n");
  // ssh refuses a private key that other users can read, so the mode is part of what makes the
  // file usable.
  EXPECT_EQ(FileMode(Identity()), 0600);
  RunResult keygen = KeygenPublic();
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // The trailing word is the key comment, which ssh-keygen prints after the key.
  EXPECT_EQ(keygen.out, SshPublicKey(creds.PublicKey) + " zodador\n");
}

TEST_F(GitTest, SecondProfileReplacesTheSingleIdentity) {
  Login("alice", "p", "a");
  client::Credentials b = Login("bob", "p", "b");
  ASSERT_EQ(Run({"git", "config", "--profile", "a"}).status, 0);
  ASSERT_EQ(Run({"git", "config", "--profile", "b"}).status, 0);
  RunResult keygen = KeygenPublic();
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // Both runs wrote to the same path, so the key found there must be that of the later profile, b.
  EXPECT_EQ(keygen.out, SshPublicKey(b.PublicKey) + " zodador\n");
}

TEST_F(GitTest, HostComesFromTheBaseUrlOrTheDefault) {
  struct Case {
    const char* base_url;
    std::string host;
  };
  // Port, path and IPv6 brackets are dropped from the host. "localhost:9555" has no "//", so
  // localhost is read as the scheme and no host remains; "%zz" is an invalid escape. Both fall
  // back to the default host.
  for (const Case& c :
       {Case{"http://localhost:9555", "localhost"},
        Case{"https://api.example.test/v1", "api.example.test"}, Case{"http://[::1]:8080", "::1"},
        Case{"localhost:9555", ZORI_PUBLIC_HOST}, Case{"http://bad%zz", ZORI_PUBLIC_HOST}}) {
    SCOPED_TRACE(c.base_url);
    WriteCreds(c.base_url);
    RunResult r = Run({"git", "config"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nHost " + c.host + "-git\n  HostName " + c.host + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ssh://git@" + c.host + ":2222/<project-slug>.git"), std::string::npos);
  }
}

TEST_F(GitTest, ConfigFailuresNameTheStep) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string err;
  };
  // The second case sets a base URL in the environment, which gets past the missing credentials
  // error but supplies no key, so the failure comes one step later. The third has a key that is
  // not PEM text.
  std::vector<Case> cases = {
      {"no credentials", [] {},
       "error: no credentials found — no credentials found; run: zori auth register --profile "
       "<name>\n"},
      {"environment only", [&] { env_["ZORI_BASE_URL"] = platform_.base_url(); },
       "error: no private key in credentials\n"},
      {"unreadable key",
       [&] {
         client::Credentials c = Login();
         c.PrivateKey = "garbage";
         WriteTextFile(CredsFile(), client::SerializeCredentials(c), 0600);
       },
       "error: failed to parse private key: failed to decode PEM block\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case set up, so the reset must come before setup. On the first pass
    // there may be nothing to remove, which is harmless.
    env_.erase("ZORI_BASE_URL");
    ::unlink(CredsFile().c_str());
    c.setup();
    RunResult r = Run({"git", "config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // A failed config must leave no identity behind, because clone would pick it up.
    EXPECT_FALSE(FileExists(Identity()));
  }
}

TEST_F(GitTest, ConfigReportsAnIdentityPathItCannotWrite) {
  Login();
  // mkdir creates no parent directories, so .zori must already exist at this point.
  ASSERT_EQ(::mkdir(Identity().c_str(), 0700), 0);  // a directory where the file goes
  RunResult r = Run({"git", "config"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: failed to write identity file: ")) << r.err;
  EXPECT_NE(r.err.find("is a directory"), std::string::npos) << r.err;
}

TEST_F(GitTest, CloneBeforeConfigRunsPlainGitClone) {
  Login();
  FakeGit(0);
  // The second argument is fed to zori as standard input and must arrive in git unchanged, so that
  // git can still prompt.
  RunResult r = Run({"git", "clone", "my-proj"}, "typed input\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // git's own streams come through untouched.
  EXPECT_EQ(r.out, "git out\n");
  EXPECT_EQ(r.err, "git err\n");
  EXPECT_EQ(ReadTextFile(home_ / "git.args"), "clone\nssh://git@127.0.0.1:2222/my-proj.git\n");
  EXPECT_EQ(ReadTextFile(home_ / "git.stdin"), "typed input\n");
}

TEST_F(GitTest, CloneAfterConfigUsesTheIdentity) {
  Login();
  // This run creates the identity file, the one difference from the previous test that adds the
  // ssh options.
  ASSERT_EQ(Run({"git", "config"}).status, 0);
  FakeGit(0);
  RunResult r = Run({"git", "clone", "my-proj"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Placed after clone, -c also stores the setting in the new repository, so later fetches use the
  // same key. With accept-new, ssh takes an unknown host key without asking but still rejects a
  // changed one.
  EXPECT_EQ(ReadTextFile(home_ / "git.args"),
            "clone\n-c\ncore.sshCommand=ssh -i " + Identity() +
                " -o StrictHostKeyChecking=accept-new\nssh://git@127.0.0.1:2222/my-proj.git\n");
}

TEST_F(GitTest, FailingOrMissingGitExitsOneWithoutAMessageOfItsOwn) {
  Login();
  // Git's status 128 must come out as 1, with nothing added to git's own error text.
  FakeGit(128);
  RunResult failing = Run({"git", "clone", "p"});
  EXPECT_EQ(failing.status, 1);
  EXPECT_EQ(failing.err, "git err\n");

  // Replacing PATH completely hides both the script and any installed git.
  env_["PATH"] = home_ / "empty";
  RunResult missing = Run({"git", "clone", "p"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "");
}

TEST_F(GitTest, CloneWithoutCredentialsNeverRunsGit) {
  // The script is installed so that a wrongly started git would leave git.args behind.
  FakeGit(0);
  RunResult r = Run({"git", "clone", "p"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: no credentials found — no credentials found; run: zori auth register "
            "--profile <name>\n");
  EXPECT_FALSE(FileExists(home_ / "git.args"));
}

// git runs core.sshCommand through the shell. With the real git and a
// recording ssh, an identity path full of shell characters must reach ssh
// as one argument and run nothing on the way.
TEST_F(GitTest, IdentityPathWithShellCharactersReachesSshAsOneWord) {
  // Unquoted, the space would split the path and $(touch pwned) would run; the apostrophe would
  // end a simple single-quoted string.
  std::string home = home_ / "my home $(touch pwned) it's";
  env_["HOME"] = home;
  client::Credentials c = Login();
  // HOME now differs from home_, on which Identity() is based, so the credentials and identity
  // paths are spelled out under the new home.
  WriteTextFile(home + "/.zori/credentials.json", client::SerializeCredentials(c), 0600);
  ASSERT_EQ(Run({"git", "config"}).status, 0);
  std::string identity = home + "/.zori/id_zodador";
  ASSERT_TRUE(FileExists(identity));

  WriteTextFile(home_ / "bin/ssh",
                "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + home_ / "ssh.args" + "'\nexit 1\n", 0755);
  // This bin directory holds just ssh, so the lookup for git goes on to the installed one.
  env_["PATH"] = home_ / "bin" + ":" + env_["PATH"];
  cwd_ = home_ / "work";
  WriteTextFile(cwd_ + "/.keep", "");
  RunResult r = Run({"git", "clone", "proj"});
  EXPECT_EQ(r.status, 1);
  std::string args = ReadTextFile(home_ / "ssh.args");
  // The recorder prints one argument per line, so the full path on a single line shows that it
  // arrived as one argument.
  EXPECT_TRUE(args.starts_with("-i\n" + identity + "\n-o\nStrictHostKeyChecking=accept-new\n"))
      << args;
  // The touch uses a relative name, so its file would appear in the directory where the shell ran.
  EXPECT_FALSE(FileExists(cwd_ + "/pwned"));
  EXPECT_FALSE(FileExists(home_ / "pwned"));
}

}  // namespace
}  // namespace zori::testing
