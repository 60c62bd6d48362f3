/*
 * Runs the registry commands of the command-line tool end to end and checks exit status, output
 * and the HTTP requests that reached a local platform server. A test sets up the home directory,
 * the environment and canned answers as it needs them, calls Run, then reads back what was
 * recorded. The login tests also put a shell script named docker on PATH, so the token can be
 * followed from the HTTP answer to that script's standard input. Answers and PATH must be in place
 * before Run.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "support/e2e.h"

namespace zori::testing {
namespace {

// A stand-in for docker, first on PATH, that records its arguments (one a
// line) and its standard input, then answers as docker would.
class RegistryTest : public E2eTest {
 protected:
  // The script saves its arguments and drains its standard input before the tail runs, so a tail
  // that fails does so after the token has been taken. The tail decides what docker prints and its
  // exit status. Each call puts the directory in front of PATH again; the entries behind it must
  // still lead to the cat that the script uses.
  void InstallDocker(const std::string& tail = "echo 'Login Succeeded'\n") {
    WriteTextFile(home_ / "bin/docker",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > \"" +
                      home_ / "docker.args" +
                      "\"\n"
                      "cat > \"" +
                      home_ / "docker.stdin" + "\"\n" + tail,
                  0755);
    env_["PATH"] = home_ / "bin" + ":" + env_["PATH"];
  }
  std::string DockerArgs() const { return ReadTextFile(home_ / "docker.args"); }
  std::string DockerStdin() const { return ReadTextFile(home_ / "docker.stdin"); }
  // The script creates this file before anything else, so its presence shows that docker was
  // started. Nothing here deletes it: a false answer tells something only until the first run in a
  // test that reaches the script.
  bool DockerRan() const { return FileExists(home_ / "docker.args"); }

  std::string Host() const { return "127.0.0.1:" + std::to_string(platform_.port()); }
};

// Follows a login from the empty signed POST to the docker call. The answer says reg-alice while
// Login was given alice, which proves that the -u value comes from the answer; the extra member x
// must do no harm.
TEST_F(RegistryTest, LoginHandsTheTokenToDockerOnStdinAndPrintsTheRegistry) {
  // No project anywhere: login names none.
  client::Credentials creds = Login("alice", "");
  InstallDocker();
  platform_.On("POST", "/auth/registry-token",
               Reply::Json(200, R"({"username":"reg-alice","token":"s3cr3t-tok","x":1})"));
  RunResult r = Run({"registry", "login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Login Succeeded\n"
            "\nRegistry: " +
                Host() +
                "\n"
                "To push an image:\n"
                "  docker build -t " +
                Host() +
                "/<project_id>/<image>:latest .\n"
                "  docker push " +
                Host() + "/<project_id>/<image>:latest\n");
  EXPECT_EQ(DockerArgs(), "login\n" + Host() + "\n-u\nreg-alice\n--password-stdin\n");
  EXPECT_EQ(DockerStdin(), "s3cr3t-tok");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, "");
  EXPECT_TRUE(Signed(req, "/auth/registry-token", creds.PublicKey));
}

// There is no Login call: with ZORI_BASE_URL set the command goes ahead without stored
// credentials, whereas LoginWithoutCredentialsSaysRequestFailed, which sets no base URL, fails for
// lack of them.
TEST_F(RegistryTest, LoginKeepsThePathOfTheBaseUrlInTheRegistryHost) {
  env_["ZORI_BASE_URL"] = platform_.base_url() + "/api";
  InstallDocker();
  platform_.On("POST", "/api/auth/registry-token",
               Reply::Json(200, R"({"username":"u","token":"t"})"));
  RunResult r = Run({"registry", "login"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DockerArgs(), "login\n" + Host() + "/api\n-u\nu\n--password-stdin\n");
  EXPECT_NE(r.out.find("\nRegistry: " + Host() + "/api\n"), std::string::npos) << r.out;
}

// A 200 answer will do only when it has a username and a token that is a non-empty string; the
// number 5 counts as missing. An error status is reported with its code and the body as received.
TEST_F(RegistryTest, LoginRefusesAnswersWithoutUsernameOrToken) {
  Login();
  InstallDocker();
  struct Case {
    const char* name;
    Reply reply;
    std::string err;
  } cases[] = {
      {"token is a number", Reply::Json(200, R"({"username":"u","token":5})"),
       "unexpected response: missing username or token\n"},
      {"token is empty", Reply::Json(200, R"({"username":"u","token":""})"),
       "unexpected response: missing username or token\n"},
      {"no username", Reply::Json(200, R"({"token":"t"})"),
       "unexpected response: missing username or token\n"},
      {"error status", Reply::Json(403, R"({"error":"denied"})"),
       "HTTP 403: {\"error\":\"denied\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.Clear();
    platform_.On("POST", "/auth/registry-token", c.reply);
    RunResult r = Run({"registry", "login"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(DockerRan());
  }
  platform_.On("POST", "/auth/registry-token", Reply::Text(200, "<html>"));
  RunResult r = Run({"registry", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("failed to parse response: ")) << r.err;
  EXPECT_FALSE(DockerRan());
}

// The token request succeeds in both halves, so what fails is docker itself. Standard output must
// stay empty, since the registry hints are printed only after docker has ended with status 0.
TEST_F(RegistryTest, LoginReportsDockerFailures) {
  Login();
  platform_.On("POST", "/auth/registry-token", Reply::Json(200, R"({"username":"u","token":"t"})"));
  // Docker missing from PATH.
  env_["PATH"] = home_ / "empty";
  RunResult r = Run({"registry", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "docker login failed: docker: executable file not found in PATH\n");

  // Docker runs, says why, and fails.
  env_["PATH"] = "/usr/bin:/bin";
  // PATH was put back first because the script needs cat from the system directories. Its status 3
  // appears only in the message; the tool itself ends with 1.
  InstallDocker("echo 'denied: bad credentials' >&2\nexit 3\n");
  r = Run({"registry", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "denied: bad credentials\ndocker login failed: exit status 3\n");
}

// A docker that quits without reading the token (a token larger than a pipe
// holds, so the write breaks) is judged by its exit status alone.
TEST_F(RegistryTest, LoginWithADockerThatIgnoresItsInputFollowsItsStatus) {
  Login();
  // A Linux pipe holds 65536 bytes by default, so with 300000 the writer is still busy when the
  // script exits, and the write fails with a broken pipe. The tool has to survive the SIGPIPE that
  // goes with it and still collect the exit status.
  std::string token(300000, 'k');
  platform_.On("POST", "/auth/registry-token",
               Reply::Json(200, R"({"username":"u","token":")" + token + "\"}"));
  env_["PATH"] = home_ / "bin:/usr/bin:/bin";
  for (int code : {0, 4}) {
    SCOPED_TRACE(code);
    // Written directly and not through InstallDocker, whose script would read the whole input and
    // so hide the broken write.
    WriteTextFile(home_ / "bin/docker", "#!/bin/sh\nexit " + std::to_string(code) + "\n", 0755);
    RunResult r = Run({"registry", "login"});
    if (code == 0) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.starts_with("\nRegistry: " + Host() + "\n")) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "docker login failed: exit status 4\n");
    }
  }
}

// The first docker on PATH is the one run: when it cannot be executed the
// login fails rather than handing the token to another docker further on.
TEST_F(RegistryTest, LoginRunsOnlyTheFirstDockerOnThePath) {
  Login();
  platform_.On("POST", "/auth/registry-token", Reply::Json(200, R"({"username":"u","token":"t"})"));
  InstallDocker();  // $HOME/bin/docker, the one that records
  const std::string first = home_ / "first/docker";
  // Three ways for the kernel to refuse a file that exists: no execute bit, a missing interpreter,
  // no recognised format. execvp would search on after the first two and hand the third to
  // /bin/sh; the message expected below rules out both.
  struct Case {
    const char* name;
    std::string script;  // empty: no such file
    int mode;
  } cases[] = {
      {"not executable", "#!/bin/sh\nexit 0\n", 0644},
      {"interpreter missing", "#!/no/such/shell\nexit 0\n", 0755},
      {"not a program", "just some text\n", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTextFile(first, c.script, c.mode);
    env_["PATH"] = home_ / "first:" + home_ / "bin:/usr/bin:/bin";
    RunResult r = Run({"registry", "login"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("docker login failed: cannot run " + first + ": ")) << r.err;
    EXPECT_FALSE(DockerRan());
  }
  // A directory called docker is no program: the search goes on past it.
  ::unlink(first.c_str());
  // The file had to go first, as mkdir fails on a name in use. Without this assertion a failed
  // mkdir would go unnoticed: the search would reach the second docker anyway and prove nothing
  // about directories.
  ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
  RunResult r = Run({"registry", "login"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DockerStdin(), "t");
}

TEST_F(RegistryTest, LoginWithoutCredentialsSaysRequestFailed) {
  RunResult r = Run({"registry", "login"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "request failed: no credentials found; run: zori auth register --profile <name>\n");
}

TEST_F(RegistryTest, LoginHelpNamesTheDefaultRegistryHost) {
  RunResult r = Run({"registry", "login", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(
      r.out.starts_with("Fetch a short-lived registry token and run 'docker login' automatically.\n"
                        "\n"
                        "After logging in you can push images directly:\n"
                        "  docker build -t " ZORI_PUBLIC_HOST "/<project_id>/<image>:latest .\n"
                        "  docker push " ZORI_PUBLIC_HOST "/<project_id>/<image>:latest\n"))
      << r.out;
  r = Run({"registry", "--help"});
  EXPECT_NE(
      r.out.find("  login       Authenticate Docker with the " ZORI_PUBLIC_HOST " registry\n"),
      std::string::npos)
      << r.out;
}

TEST_F(RegistryTest, PushSendsSourceNameAndTag) {
  client::Credentials creds = Login();
  platform_.On("POST", "/projects/proj1/registry/push", Reply::Json(202, R"({"id":"i1"})"));
  RunResult r = Run({"registry", "push", "docker.io/library/nginx:1", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"i1\"\n}\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.body, R"({"name":"web","source":"docker.io/library/nginx:1","tag":"latest"})");
  EXPECT_TRUE(Signed(req, "/projects/proj1/registry/push", creds.PublicKey));

  // Clear drops the recorded requests but keeps the answers, so the second push still gets its
  // 202.
  platform_.Clear();
  r = Run({"registry", "push", "src", "web", "--tag", "v2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform_.Single().body, R"({"name":"web","source":"src","tag":"v2"})");
}

TEST_F(RegistryTest, PushTarStreamsTheFileWithNameAndTagInTheQuery) {
  client::Credentials creds = Login();
  std::string tar;
  // As 7 is odd, i * 7 runs through all 256 byte values before it repeats; 37, for example, gives
  // 259, which is 3 as a byte. The file thus holds zeros and newlines, which must arrive
  // unchanged.
  for (int i = 0; i < 20000; ++i) tar += static_cast<char>(i * 7);
  WriteTextFile(home_ / "image.tar", tar);
  platform_.On("POST", "/projects/proj1/registry/push", Reply::Json(200, R"({"ok":true})"));
  RunResult r = Run({"registry", "push-tar", "image.tar", "my app", "--tag", "v1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress line when stderr is not a terminal
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.raw_query, "name=my+app&tag=v1");
  EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(req.body, tar);
  EXPECT_TRUE(Signed(req, "/projects/proj1/registry/push", creds.PublicKey));

  // A pipe can be read only once, and still uploads whole.
  platform_.Clear();
  // The second argument of Run becomes the tool's standard input. Reading it twice, say to measure
  // it and then to send it, would leave nothing for the second pass.
  r = Run({"registry", "push-tar", "/dev/stdin", "app"}, "piped tar bytes");
  EXPECT_EQ(r.status, 0) << r.err;
  req = platform_.Single();
  EXPECT_EQ(req.raw_query, "name=app&tag=latest");
  EXPECT_EQ(req.body, "piped tar bytes");
  EXPECT_TRUE(Signed(req, "/projects/proj1/registry/push", creds.PublicKey));
}

// A missing file fails on open, but Linux lets a directory be opened for reading and refuses only
// the read, hence the two messages. The final count covers both runs.
TEST_F(RegistryTest, PushTarWithAnUnreadableFileSendsNothing) {
  Login();
  RunResult r = Run({"registry", "push-tar", "missing.tar", "app"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "open missing.tar: no such file or directory\n");
  r = Run({"registry", "push-tar", home_.path(), "app"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "read " + home_.path() + ": is a directory\n");
  EXPECT_EQ(platform_.count(), 0u);
}

// The size is printed as a floating-point number, so 1048576 becomes 1.048576e+06, whose 12
// characters set the width of that column. The last column is padded too, which leaves a space
// after PUSHED_AT. The surplus argument has no effect.
TEST_F(RegistryTest, ListPrintsATable) {
  Login();
  platform_.On("GET", "/projects/proj1/registry/images",
               Reply::Json(200, R"([{"id":"i1","name":"web","tag":"latest",)"
                                R"("size_bytes":1048576,"pushed_at":"2024-05-01"}])"));
  RunResult r = Run({"registry", "list", "ignored"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ID  NAME  TAG     SIZE_BYTES    PUSHED_AT \n"
            "--  ----  ------  ------------  ----------\n"
            "i1  web   latest  1.048576e+06  2024-05-01\n");
}

// An empty project in Login leaves none active. The first group stops without a request; the
// second sends an empty path segment, as in /projects//registry/images/web, and prints the
// server's refusal on standard output.
TEST_F(RegistryTest, ListPushAndPushTarStopWithoutAProjectOthersGoOn) {
  Login("alice", "");
  WriteTextFile(home_ / "image.tar", "x");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"registry", "list"},
        std::vector<std::string>{"registry", "push", "src", "app"},
        std::vector<std::string>{"registry", "push-tar", "image.tar", "app"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no active project; use --project <id> or run: zori project use <id>\n");
  }
  EXPECT_EQ(platform_.count(), 0u);

  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {{"registry", "get", "web"}, "/projects//registry/images/web"},
      {{"registry", "delete", "web"}, "/projects//registry/images/web"},
      {{"registry", "delete-tag", "web", "v1"}, "/projects//registry/images/web/tags/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    platform_.Clear();
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\n  \"error\": \"not found\"\n}\n");
    EXPECT_EQ(platform_.Single().path, c.path);
  }
}

TEST_F(RegistryTest, GetDeleteAndDeleteTagPrintTheAnswer) {
  client::Credentials creds = Login();
  platform_.On("GET", "/projects/proj1/registry/images/web",
               Reply::Json(200, R"({"tags":["latest","v1"],"name":"web"})"));
  platform_.On("DELETE", "/projects/proj1/registry/images/web", Reply{204, "", {}});
  platform_.On("DELETE", "/projects/proj1/registry/images/web/tags/v1", Reply{204, "", {}});
  RunResult r = Run({"registry", "get", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"name\": \"web\",\n  \"tags\": [\n    \"latest\",\n    \"v1\"\n  ]\n}\n");
  r = Run({"registry", "delete", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  r = Run({"registry", "delete-tag", "web", "v1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Done.\n");
  auto requests = platform_.requests();
  // Stops the test before requests[2] is read from a shorter list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(Signed(requests[2], "/projects/proj1/registry/images/web/tags/v1", creds.PublicKey));
}

}  // namespace
}  // namespace zori::testing
