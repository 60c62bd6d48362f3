/*
 * Runs the repo commands of the command-line tool against a local platform server and compares the
 * exact requests and printed texts. Most tests log in, set an answer for a route, run the tool
 * once per case and read the recorded request with Single, which is why the loops call Clear
 * first. JSON bodies and query strings are compared as text, so the alphabetical order of their
 * keys is part of what is checked.
 */
#include "support/e2e.h"

namespace zori::testing {
namespace {

class RepoTest : public E2eTest {};

TEST_F(RepoTest, IsHiddenFromTheRootHelpButCallable) {
  Login();
  RunResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  // Looks for a row of the command list, meaning a line break, two spaces, the name and a space,
  // so that the word repo inside a description does not count.
  EXPECT_EQ(help.out.find("\n  repo "), std::string::npos) << help.out;
  platform_.On("GET", "/projects/proj1/repo/tree", Reply::Json(200, "[]"));
  RunResult r = Run({"repo", "tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(platform_.Single().target, "/projects/proj1/repo/tree");
}

// Each entry is an odd case of its own. Only the exact type dir gives d; Dir or no type gives f.
// The size is right-aligned to 8 places and grows when it needs more, as 9876543210 does. The text
// "12" counts as 0, 2.5 is cut to 2, and 1e21 is written out in full although it exceeds a 64-bit
// integer. A missing path prints <nil>, and an array prints as [a b].
TEST_F(RepoTest, TreePrintsKindSizeAndPath) {
  client::Credentials creds = Login();
  platform_.On("GET", "/projects/proj1/repo/tree",
               Reply::Json(200, R"([{"type":"dir","size":0,"path":"src"},)"
                                R"({"type":"file","size":1234,"path":"src/main.c"},)"
                                R"({"type":"Dir","size":9876543210,"path":"big.iso"},)"
                                R"({"size":"12","path":7},)"
                                R"({"size":2.5},)"
                                R"({"type":"dir","size":1e21,"path":["a","b"]}])"));
  RunResult r = Run({"repo", "tree", "--ref", "main", "--path", "src"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "  d         0  src\n"
            "  f      1234  src/main.c\n"
            "  f  9876543210  big.iso\n"
            "  f         0  7\n"
            "  f         2  <nil>\n"
            "  d  1000000000000000000000  [a b]\n");
  RecordedRequest req = platform_.Single();
  EXPECT_EQ(req.raw_query, "path=src&ref=main");
  EXPECT_TRUE(Signed(req, "/projects/proj1/repo/tree", creds.PublicKey));

  // Setting a route again replaces its answer. An object where a list is expected prints nothing
  // and still counts as success.
  platform_.On("GET", "/projects/proj1/repo/tree", Reply::Json(200, R"({"not":"an array"})"));
  RunResult malformed = Run({"repo", "tree"});
  EXPECT_EQ(malformed.status, 0);
  EXPECT_EQ(malformed.out, "");
}

TEST_F(RepoTest, InitSendsADescriptionOnlyWhenGiven) {
  client::Credentials creds = Login();
  platform_.On("POST", "/projects/proj1/repo", Reply::Json(201, R"({"slug":"proj1"})"));
  const struct {
    std::vector<std::string> flags;
    std::string body, content_type;
  } cases[] = {
      {{}, "", ""},
      {{"--description", ""}, "", ""},
      {{"--description", "Docs & notes"},
       R"({"description":"Docs \u0026 notes"})",
       "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    platform_.Clear();
    std::vector<std::string> args = {"repo", "init"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"slug\": \"proj1\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.Header("Content-Type"), c.content_type);
    // Header gives empty text for an absent header, so this second check is what tells absent from
    // blank.
    EXPECT_EQ(req.HasHeader("Content-Type"), !c.content_type.empty());
    EXPECT_TRUE(Signed(req, "/projects/proj1/repo", creds.PublicKey));
  }
}

TEST_F(RepoTest, InfoAndDeletePrintTheAnswer) {
  Login();
  platform_.On("GET", "/projects/proj1/repo",
               Reply::Json(200, R"({"name":"r","default_branch":"main"})"));
  platform_.On("DELETE", "/projects/proj1/repo", Reply{204, "", {}});
  RunResult info = Run({"repo", "info"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out, "{\n  \"default_branch\": \"main\",\n  \"name\": \"r\"\n}\n");
  RunResult del = Run({"repo", "delete"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "Done.\n");
  RecordedRequest req = platform_.requests().back();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.body, "");

  // The error body goes to standard output here, unlike with tree, cat and log, which report on
  // standard error.
  platform_.On("GET", "/projects/proj1/repo", Reply::Json(404, R"({"error":"no repo"})"));
  RunResult missing = Run({"repo", "info"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "{\n  \"error\": \"no repo\"\n}\n");
}

// The content is printed exactly, with no newline added. A null content prints as nothing, and
// is_binary makes no difference. The slash in docs/a.md stays a path separator in the URL.
TEST_F(RepoTest, CatPrintsContentWhateverIsBinarySays) {
  Login();
  const std::vector<std::tuple<std::vector<std::string>, std::string, std::string, std::string>>
      cases = {
          {{}, R"({"content":"raw text","is_binary":true})", "raw text", ""},
          {{"--ref", "v1.0"}, R"({"content":"at v1"})", "at v1", "ref=v1.0"},
          {{}, R"({"content":null})", "", ""},
      };
  for (const auto& [flags, body, out, query] : cases) {
    SCOPED_TRACE(body);
    platform_.Clear();
    platform_.On("GET", "/projects/proj1/repo/files/docs/a.md", Reply::Json(200, body));
    std::vector<std::string> args = {"repo", "cat", "docs/a.md"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(platform_.Single().raw_query, query);
  }
}

// Without --content-file the content comes from standard input, and the notice about it goes to
// standard error so that standard output holds only the JSON. In the last case the empty branch is
// left out, yet the empty message is sent because the flag was given.
TEST_F(RepoTest, EditSendsContentMessageAndBranch) {
  client::Credentials creds = Login();
  WriteTextFile(home_ / "new.md", "# Title\n");
  platform_.On("PUT", "/projects/proj1/repo/files/docs/a.md", Reply::Json(200, R"({"sha":"abc"})"));
  const struct {
    std::vector<std::string> flags;
    std::string stdin_data, body, err;
  } cases[] = {
      {{"-m", "Update docs", "--content-file", "new.md"},
       "",
       R"({"content":"# Title\n","message":"Update docs"})",
       ""},
      {{"--message=fix", "--branch", "dev"},
       "piped",
       R"({"branch":"dev","content":"piped","message":"fix"})",
       "Reading from stdin...\n"},
      {{"-m", "", "--branch", ""}, "", R"({"content":"","message":""})", "Reading from stdin...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    platform_.Clear();
    std::vector<std::string> args = {"repo", "edit", "docs/a.md"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args, c.stdin_data);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"sha\": \"abc\"\n}\n");
    EXPECT_EQ(r.err, c.err);
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.body, c.body);
    EXPECT_TRUE(Signed(req, "/projects/proj1/repo/files/docs/a.md", creds.PublicKey));
  }
}

// What counts is that the flag is present, since EditSendsContentMessageAndBranch gets through
// with an empty message. The check must come before standard input is read, or a user at a
// terminal would type the content for nothing.
TEST_F(RepoTest, EditAndRmRequireAMessageBeforeDoingAnything) {
  Login();
  for (std::string cmd : {"edit", "rm"}) {
    SCOPED_TRACE(cmd);
    RunResult r = Run({"repo", cmd, "a.md"}, "never read");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: required flag(s) \"message\" not set\n")) << r.err;
    EXPECT_EQ(r.err.find("Reading from stdin"), std::string::npos);
  }
  RunResult unreadable = Run({"repo", "edit", "a.md", "-m", "x", "--content-file", "nope"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, "open nope: no such file or directory\n");
  EXPECT_EQ(platform_.count(), 0u);
}

TEST_F(RepoTest, RmSendsDeleteWithAJsonBody) {
  client::Credentials creds = Login();
  platform_.On("DELETE", "/projects/proj1/repo/files/old.txt", Reply::Json(200, R"({"sha":"d1"})"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-m", "Remove old"}, R"({"message":"Remove old"})"},
      {{"-m", "Remove", "--branch", "dev"}, R"({"branch":"dev","message":"Remove"})"},
  };
  for (const auto& [flags, body] : cases) {
    SCOPED_TRACE(body);
    platform_.Clear();
    std::vector<std::string> args = {"repo", "rm", "old.txt"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"sha\": \"d1\"\n}\n");
    RecordedRequest req = platform_.Single();
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.body, body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
    EXPECT_TRUE(Signed(req, "/projects/proj1/repo/files/old.txt", creds.PublicKey));
  }
}

// The timestamp is cut to its date, so 2024-05-01T10:00:00Z prints as 2024-05-01. The target
// includes the query, so the first case also proves that no stray question mark is sent. In a
// query value the slash is escaped as %2F.
TEST_F(RepoTest, LogSendsRefOnlyWhenGiven) {
  Login();
  platform_.On(
      "GET", "/projects/proj1/repo/commits",
      Reply::Json(200,
                  R"([{"sha":"abc","date":"2024-05-01T10:00:00Z","author":"a","message":"m"}])"));
  for (const auto& [flags, target] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "/projects/proj1/repo/commits"},
           {{"--ref", "feature/x"}, "/projects/proj1/repo/commits?ref=feature%2Fx"}}) {
    SCOPED_TRACE(target);
    platform_.Clear();
    std::vector<std::string> args = {"repo", "log"};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "  abc  2024-05-01  a  m\n");
    EXPECT_EQ(platform_.Single().target, target);
  }
}

TEST_F(RepoTest, ReadingCommandsReportErrorStatusesOnStandardError) {
  Login();
  // Answers every route that has none of its own, so one line serves the commands below. The last
  // of them, edit, prints the bare body on standard output instead of the HTTP 500 line.
  platform_.Default([](const RecordedRequest&) { return Reply::Text(500, "boom"); });
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"repo", "tree"}, {"repo", "cat", "a"}, {"repo", "log"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "HTTP 500: boom\n");
  }
  RunResult edit = Run({"repo", "edit", "a", "-m", "x"}, "body");
  EXPECT_EQ(edit.status, 1);
  EXPECT_EQ(edit.out, "boom\n");
}

// No Login is needed, because the base URL from the environment is enough to send. With no project
// the path keeps an empty segment, and the server's error decides the outcome.
TEST_F(RepoTest, WithoutAProjectTheRequestGoesOutWithAnEmptySegment) {
  env_["ZORI_BASE_URL"] = platform_.base_url();
  platform_.On("GET", "/projects//repo", Reply::Json(400, R"({"error":"bad project"})"));
  RunResult r = Run({"repo", "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"bad project\"\n}\n");
  EXPECT_EQ(platform_.Single().path, "/projects//repo");
}

}  // namespace
}  // namespace zori::testing
