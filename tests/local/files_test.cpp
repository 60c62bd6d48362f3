// Files and the repository against the real local platform: bytes kept
// exactly, text told from binary, every change a commit, paths that never
// reach the disk.

#include <filesystem>

#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

namespace fs = std::filesystem;

// Drives the command-line client and raw HTTP requests against a running local server, and checks
// file and repository behaviour from both ends: what the client prints and what lies under the
// data directory. SetUp registers alice and keeps her default project's id, which the tests use to
// build API paths, host names and disk paths. Ok runs a command that must succeed and Json parses
// what it printed, while Signed goes past the client for exact status codes and paths. Commands
// expected to fail call Zori directly.
class FilesTest : public LocalTest {
 protected:
  void SetUp() override {
    Register("alice");
    project_ = CredsField("default_project_id");
    // A fatal failure in SetUp keeps the test body from running, so no test builds paths around an
    // empty project id.
    ASSERT_FALSE(project_.empty());
  }

  // Writes `bytes` into a local file named `name` and returns its path.
  std::string Local(const std::string& name, const std::string& bytes) {
    std::string path = home_ / name;
    WriteTextFile(path, bytes);
    return path;
  }

  // Needs at least two words in args, since the failure message reads args[0] and args[1]. A bad
  // status is recorded without stopping the test, and the result is still returned.
  RunResult Ok(const std::vector<std::string>& args, const std::string& stdin_data = "") {
    RunResult r = Zori(args, "", stdin_data);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.out << r.err;
    return r;
  }

  output::Value Json(const RunResult& r) {
    auto parsed = output::ParseJSON(r.out);
    EXPECT_TRUE(parsed.has_value()) << r.out;
    // Unparsable output has already failed the test above; the default value saves the caller from
    // dereferencing an empty optional.
    return parsed ? *parsed : output::Value();
  }

  RawReply Signed(const std::string& method, const std::string& path,
                  const std::string& body = "") {
    // Send gets a pointer to the key, so the key has to be a named local that lives until the call
    // returns.
    client::PrivateKey key = KeyOf();
    return Send(method, path, body, {.username = "alice", .key = &key});
  }

  // Every regular file under the data directory, by its name.
  std::vector<std::string> NamesOnDisk() {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(data_.path())) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  std::string project_;
};

// Gives repeat * 256 bytes, the values 0 to 255 in order. That includes NUL, CR and LF, and it is
// not valid UTF-8, so text handling anywhere on the way would show up as a difference.
std::string EveryByte(size_t repeat) {
  std::string bytes;
  for (size_t r = 0; r < repeat; ++r) {
    // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}

TEST_F(FilesTest, UploadKeepsEveryByteAndTheDeclaredType) {
  std::string bytes = EveryByte(3);
  RunResult up = Ok({"file", "upload", Local("all.bin", bytes), "data/all.bin"});
  output::Value file = Json(up);
  EXPECT_EQ(file.GetString("path"), "data/all.bin");
  // 3 * 256 = 768; the expected JSON number is written as a double.
  EXPECT_EQ(file["size_bytes"], output::Value(768.0));
  EXPECT_EQ(file["is_public"], output::Value(false));
  EXPECT_EQ(file.GetString("content_type"), "application/octet-stream");
  Ok({"file", "upload", Local("logo.PNG", "\x89PNG\r\n"), "img/logo.png"});

  RunResult list = Ok({"file", "list"});
  EXPECT_NE(list.out.find("data/all.bin"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("image/png"), std::string::npos) << list.out;
  RunResult only = Ok({"file", "list", "--prefix", "img/"});
  // data/all.bin lies outside img/, so its absence shows that the prefix filters the list.
  EXPECT_EQ(only.out.find("data/all.bin"), std::string::npos) << only.out;

  // Without -o the content goes to stdout with nothing added, not even a final newline; with -o
  // stdout carries just the notice and the bytes go to the file.
  EXPECT_EQ(Ok({"file", "get", "data/all.bin"}).out, bytes);
  RunResult saved = Ok({"file", "get", "data/all.bin", "-o", home_ / "copy.bin"});
  EXPECT_EQ(saved.out, "Saved to " + home_ / "copy.bin" + "\n");
  EXPECT_EQ(ReadTextFile(home_ / "copy.bin"), bytes);

  RunResult missing = Zori({"file", "get", "nope.bin"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("HTTP 404"), std::string::npos) << missing.err;
}

// Tests that move tens of mebibytes do so at full size in the plain build;
// under the sanitizers, where every byte costs many times more, at a
// smaller size that still goes past the limits they exercise.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

// In the plain build the count is 67108864 / 256 + 3 = 262147 repeats, or 67109632 bytes, so the
// size is 768 bytes past a round 64 MiB.
TEST_F(FilesTest, LargeUploadRoundTrips) {
  // 64 MiB and a bit, with every byte value throughout; under the
  // sanitizers 8 MiB, still far past what the server keeps in memory.
  std::string bytes = EveryByte(((kSanitizedBuild ? 8u : 64u) << 20) / 256 + 3);
  Ok({"file", "upload", Local("big.bin", bytes), "big.bin"});
  RunResult got = Ok({"file", "get", "big.bin", "-o", home_ / "big.out"});
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, tens of mebibytes, on
  // a mismatch.
  EXPECT_TRUE(ReadTextFile(home_ / "big.out") == bytes) << "downloaded bytes differ";
}

// A file counts as text when it is valid UTF-8 without NUL, and an empty file is text. The NUL
// case passes its length, 3, because a plain literal would end at the NUL. In the Latin-1 case
// 0xE9 opens a three-byte UTF-8 sequence that the content never completes.
TEST_F(FilesTest, CatShowsTextAndRefusesBinary) {
  struct Case {
    const char* name;
    std::string content;
    bool binary;
  };
  for (const Case& c : std::vector<Case>{
           {"plain.txt", "h\xC3\xA9llo, no final newline", false},
           {"empty.txt", "", false},
           {"nul.dat", std::string("a\0b", 3), true},
           {"latin1.txt", "caf\xE9", true},  // not UTF-8
           {"every.bin", EveryByte(1), true},
       }) {
    SCOPED_TRACE(c.name);
    Ok({"file", "upload", Local(c.name, c.content), c.name});
    RunResult cat = Zori({"file", "cat", c.name});
    if (c.binary) {
      EXPECT_EQ(cat.status, 1);
      // Stdout must stay empty: the refusal comes before any of the content is printed, and the
      // notice goes to stderr.
      EXPECT_EQ(cat.out, "");
      EXPECT_EQ(cat.err, "(Binary file \u2014 use 'file get' to download)\n");
    } else {
      EXPECT_EQ(cat.status, 0) << cat.err;
      EXPECT_EQ(cat.out, c.content);
    }
  }
}

TEST_F(FilesTest, EditAndDeleteAreCommitsInTheHistory) {
  // With no --content-file the new content is read from stdin, and editing a path that does not
  // exist creates it.
  RunResult created = Ok({"file", "edit", "docs/notes.md"}, "version 1\n");
  EXPECT_EQ(Json(created).GetString("content_type"), "text/markdown; charset=utf-8");
  Ok({"file", "edit", "docs/notes.md", "--content-file", Local("v2.md", "version 2\n")});
  EXPECT_EQ(Ok({"file", "cat", "docs/notes.md"}).out, "version 2\n");
  Ok({"file", "upload", Local("a.txt", "A"), "a.txt"});
  RunResult deleted = Ok({"file", "delete", "a.txt"});
  EXPECT_EQ(Json(deleted)["deleted"], output::Value(true));

  RunResult again = Zori({"file", "delete", "a.txt"});
  EXPECT_EQ(again.status, 1);
  // The delete command reports this error on stdout, unlike file get, whose HTTP 404 appears on
  // stderr.
  EXPECT_NE(again.out.find("file not found: a.txt"), std::string::npos) << again.out;
  EXPECT_EQ(Zori({"file", "get", "a.txt"}).status, 1);

  // Newest first, each "  sha  date  author  message".
  auto log = Signed("GET", "/projects/" + project_ + "/repo/commits");
  ASSERT_EQ(log.status, 200) << log.body;
  auto commits = output::ParseJSON(log.body);
  // Fatal, because the loop and the front() and back() calls below need a real array.
  ASSERT_TRUE(commits && commits->is_array());
  std::vector<std::string> messages;
  for (const auto& c : commits->as_array()) {
    messages.push_back(c.GetString("message"));
    EXPECT_EQ(c.GetString("author"), "alice");
    EXPECT_EQ(c.GetString("sha").size(), 40u);
  }
  // The exact list also shows that the second delete, which failed before the log was read, added
  // no commit.
  EXPECT_EQ(messages, (std::vector<std::string>{"Delete a.txt", "Create a.txt",
                                                "Update docs/notes.md", "Create docs/notes.md"}));
  const auto& newest = commits->as_array().front();
  std::string line = "  " + newest.GetString("sha") + "  " +
                     newest.GetString("date").substr(0, 10) + "  alice  Delete a.txt\n";
  RunResult file_log = Ok({"file", "log"});
  // Just the first line is compared, by cutting the output to the length of the expected line.
  EXPECT_EQ(file_log.out.substr(0, line.size()), line);
  EXPECT_EQ(Ok({"repo", "log"}).out, file_log.out);

  // The first version is still there at its commit.
  std::string first = commits->as_array().back().GetString("sha");
  EXPECT_EQ(Ok({"repo", "cat", "docs/notes.md", "--ref", first}).out, "version 1\n");
  // Eight leading characters of the sha are enough to name the commit.
  EXPECT_EQ(Ok({"repo", "cat", "docs/notes.md", "--ref", first.substr(0, 8)}).out, "version 1\n");
  // The log starts at the given ref and goes back, so the first commit yields a single line.
  std::string at_first = Ok({"repo", "log", "--ref", first}).out;
  EXPECT_EQ(at_first, "  " + first + "  " +
                          commits->as_array().back().GetString("date").substr(0, 10) +
                          "  alice  Create docs/notes.md\n");
}

TEST_F(FilesTest, RepoBranchesTreeAndDelete) {
  Ok({"repo", "init", "--description", "docs & code"});
  EXPECT_EQ(Zori({"repo", "init"}).status, 1);  // already there
  Ok({"repo", "edit", "src/main.c", "-m", "Add main"}, "int main() {}\n");
  // An empty message falls back to a generated one, which the dev log below shows as "Create
  // README".
  Ok({"repo", "edit", "README", "-m", ""}, "read me\n");
  // The dev branch does not exist yet; this edit creates it from main's current state.
  Ok({"repo", "edit", "src/main.c", "-m", "Try on dev", "--branch", "dev"}, "dev version\n");

  // Directories come before files, with size 0: by byte order README would precede src. "read
  // me\n" is 8 bytes.
  EXPECT_EQ(Ok({"repo", "tree"}).out,
            "  d         0  src\n"
            "  f         8  README\n");
  EXPECT_EQ(Ok({"repo", "tree", "--path", "src"}).out, "  f        14  src/main.c\n");
  EXPECT_EQ(Ok({"repo", "cat", "src/main.c"}).out, "int main() {}\n");
  EXPECT_EQ(Ok({"repo", "cat", "src/main.c", "--ref", "dev"}).out, "dev version\n");
  // dev started from main, so it has README too, and its history runs into main's.
  EXPECT_EQ(Ok({"repo", "cat", "README", "--ref", "dev"}).out, "read me\n");
  std::string dev_log = Ok({"repo", "log", "--ref", "dev"}).out;
  EXPECT_NE(dev_log.find("Try on dev"), std::string::npos);
  EXPECT_NE(dev_log.find("Create README"), std::string::npos) << dev_log;
  EXPECT_EQ(Ok({"repo", "log"}).out.find("Try on dev"), std::string::npos);

  // The removal is a commit on dev alone, so main must still have README.
  Ok({"repo", "rm", "README", "-m", "Drop readme", "--branch", "dev"});
  EXPECT_EQ(Zori({"repo", "cat", "README", "--ref", "dev"}).status, 1);
  EXPECT_EQ(Ok({"repo", "cat", "README"}).out, "read me\n");
  EXPECT_EQ(Zori({"repo", "tree", "--ref", "nosuchref"}).status, 1);
  // A branch name with a leading dash is refused.
  EXPECT_EQ(Zori({"repo", "edit", "x", "-m", "m", "--branch", "-bad"}, "", "x").status, 1);

  output::Value info = Json(Ok({"repo", "info"}));
  EXPECT_EQ(info.GetString("description"), "docs & code");
  EXPECT_EQ(info.GetString("default_branch"), "main");
  EXPECT_EQ(info["file_count"], output::Value(2.0));
  // Two commits on main plus two on dev make 4, so the count spans branches and repo init adds
  // none. The file count of 2 matches main, since dev has lost README.
  EXPECT_EQ(info["commit_count"], output::Value(4.0));

  std::string objects = data_ / ("projects/" + project_ + "/files/objects");
  // Checked before the delete, or the later check that the directory is gone could pass without it
  // ever having existed.
  ASSERT_TRUE(fs::exists(objects));
  Ok({"repo", "delete"});
  EXPECT_FALSE(fs::exists(objects));
  // After the delete, listing files and reading the log still succeed with empty results, while
  // repo info fails.
  EXPECT_EQ(Ok({"file", "list"}).out, "(no results)\n");
  EXPECT_EQ(Ok({"repo", "log"}).out, "");
  EXPECT_EQ(Zori({"repo", "info"}).status, 1);
}

TEST_F(FilesTest, PublicFilesAloneAreReadableWithoutSigning) {
  Ok({"file", "upload", "--public", Local("site.html", "<p>hi</p>"), "site/index.html"});
  Ok({"file", "upload", Local("secret.txt", "s3cret"), "secret.txt"});
  EXPECT_NE(Ok({"file", "list"}).out.find("true"), std::string::npos);

  // Public files are served on the project's files origin; the API's path
  // sends the browser there.
  const std::string files_host = project_ + "--files.localhost";
  RawHttpAnswer moved = GetOn("127.0.0.1", "/public/" + project_ + "/files/site/index.html?v=1");
  EXPECT_EQ(moved.status, 307);
  // The redirect keeps the query string as well as the path, and 307 tells the browser to keep the
  // method.
  EXPECT_EQ(moved.Header("Location"),
            "http://" + files_host + ":" + server_->port() + "/site/index.html?v=1");
  RawHttpAnswer open = GetOn(files_host, "/site/index.html");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.body, "<p>hi</p>");
  // A private file and one that does not exist must give the same status and wording, so the
  // answer does not reveal which private paths exist.
  for (std::string path : {"secret.txt", "nothing.txt"}) {
    RawHttpAnswer closed = GetOn(files_host, "/" + path);
    EXPECT_EQ(closed.status, 404) << path;
    EXPECT_EQ(closed.body, R"({"error":"file not found: )" + path + "\"}");
  }
  EXPECT_EQ(Unsigned("GET", "/projects/" + project_ + "/files/secret.txt").status, 401);

  // An upload states the flag anew; an edit keeps it.
  Ok({"file", "edit", "site/index.html"}, "<p>edited</p>");
  EXPECT_EQ(GetOn(files_host, "/site/index.html").body, "<p>edited</p>");
  Ok({"file", "upload", Local("site.html", "<p>hi</p>"), "site/index.html"});
  EXPECT_EQ(GetOn(files_host, "/site/index.html").status, 404);
}

TEST_F(FilesTest, PathsCannotReachOutsideTheProject) {
  std::string base = "/projects/" + project_ + "/files/";
  // Covers plain and percent-encoded dot segments, an encoded leading slash and an encoded NUL.
  // Paths that would stay inside the project but are not in plain form, such as "./", "//" or a
  // trailing slash, are refused too.
  for (std::string path : {"../outside.txt", "a/../../outside.txt", "%2e%2e/outside.txt",
                           "a/%2E%2E/%2e%2e/outside.txt", "./outside.txt", "a//outside.txt",
                           "outside.txt/", "%2Fetc%2Foutside.txt", "a%00/outside.txt"}) {
    SCOPED_TRACE(path);
    RawReply put = Signed("POST", base + path, "payload");
    // 400 rather than 404 means the path itself was rejected, not looked up and missed; reading
    // and deleting must answer alike.
    EXPECT_EQ(put.status, 400) << put.body;
    EXPECT_EQ(Signed("GET", base + path).status, 400);
    EXPECT_EQ(Signed("DELETE", base + path).status, 400);
  }
  // Through the client as well, whatever it does to the path on the way.
  RunResult up = Zori({"file", "upload", Local("x.txt", "payload"), "../../outside.txt"});
  EXPECT_EQ(up.status, 1) << up.out;

  // A file's name on disk is its content's hash, never the client's path.
  Ok({"file", "upload", Local("x.txt", "payload"), "dir/inside-name.txt"});
  for (const std::string& name : NamesOnDisk()) {
    EXPECT_EQ(name.find("outside"), std::string::npos) << name;
    EXPECT_EQ(name.find("inside-name"), std::string::npos) << name;
  }
  EXPECT_FALSE(fs::exists(fs::path(data_.path()).parent_path() / "outside.txt"));
  RunResult list = Ok({"file", "list"});
  EXPECT_EQ(list.out.find("outside"), std::string::npos) << list.out;
}

TEST_F(FilesTest, OtherUsersNeedMembershipAndDeletingTheProjectRemovesTheFiles) {
  Ok({"file", "upload", Local("a.txt", "A"), "a.txt"});
  Register("bob", "bob");
  // Bob names the project explicitly because it is not his own. Before he is a member he gets 404,
  // the answer for something that does not exist.
  RunResult stranger = Zori({"file", "get", "a.txt", "--project", project_}, "bob");
  EXPECT_EQ(stranger.status, 1);
  EXPECT_NE(stranger.err.find("HTTP 404"), std::string::npos) << stranger.err;

  Ok({"project", "add-member", "bob"});
  RunResult member = Zori({"file", "get", "a.txt", "--project", project_}, "bob");
  EXPECT_EQ(member.out, "A");
  // Membership lets bob read files but not delete the repository, which takes the admin role.
  RunResult wipe = Zori({"repo", "delete", "--project", project_}, "bob");
  EXPECT_EQ(wipe.status, 1);
  EXPECT_NE(wipe.out.find("admin role"), std::string::npos) << wipe.out;

  std::string dir = data_ / ("projects/" + project_ + "/files");
  // The directory surviving here also shows that bob's refused delete removed nothing; deleting
  // the project must then take it away.
  ASSERT_TRUE(fs::exists(dir));
  EXPECT_EQ(Signed("DELETE", "/projects/" + project_).status, 200);
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace zori::testing
