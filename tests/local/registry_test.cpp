// The image registry against the real local platform: archives stored by
// their digest and freed with their last tag, remote pushes recorded but
// not pulled, and docker login with a token kept only as its hash.

#include <sys/stat.h>

#include <algorithm>

#include "base/hex.h"
#include "base/sha256.h"
#include "client/keys.h"
#include "local/local_platform.h"
#include "output/json.h"

namespace zori::testing {
namespace {

// The helpers work out the digest and the blob path on their own, from the bytes and the directory
// layout, so that a test can check the server's answers against the disk and not merely against
// each other.
class RegistryTest : public LocalTest {
 protected:
  // alice comes before any other user, which the admin figures in the first test depend on.
  void SetUp() override { Register("alice"); }

  // An archive laid out as `docker save` writes one, made by tar itself:
  // its manifest names `config` and one layer. `files` are the names
  // packed, so a test can leave the manifest out.
  std::string ImageTar(const std::string& name, const std::string& config,
                       const std::vector<std::string>& files = {"manifest.json", "config.json",
                                                                "layer.tar"}) {
    // Each name gets its own directory and its own .tar beside it, so one test can build several
    // archives without one overwriting another.
    std::string dir = work_ / name;
    ::mkdir(dir.c_str(), 0700);
    // The text is the same whatever `files` holds. Leaving config.json out of the list therefore
    // packs a manifest that names a member the archive lacks.
    WriteTextFile(dir + "/manifest.json",
                  R"([{"Config":"config.json","RepoTags":["x:latest"],"Layers":["layer.tar"]}])");
    WriteTextFile(dir + "/config.json", config);
    // 3000 is no multiple of tar's 512-byte block, so tar pads the layer to 3072 bytes and a
    // reader has to skip the padding correctly.
    WriteTextFile(dir + "/layer.tar", std::string(3000, 'L'));
    std::string tar = work_ / (name + ".tar");
    // -C makes the member names relative to the directory: the archive holds manifest.json, not
    // the path of the temporary directory.
    std::vector<std::string> args = {"-cf", tar, "-C", dir};
    args.insert(args.end(), files.begin(), files.end());
    RunResult r = RunProcess(args, {.program = "/usr/bin/tar", .env = {{"PATH", "/usr/bin:/bin"}}});
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the path.
    EXPECT_EQ(r.status, 0) << r.err;
    return tar;
  }

  std::string BlobPath(const std::string& digest) {
    // In "sha256:ab12..." the colon is at 6, so the hex starts at 7. With no colon, npos + 1 wraps
    // to 0 and the whole string is kept.
    std::string hex = digest.substr(digest.find(':') + 1);
    // Blobs are spread over directories named by the first two hex digits: ab12... lies at
    // blobs/ab/ab12.... The path is inside alice's default project, so it does not fit images
    // pushed to another one.
    return data_ / ("projects/" + CredsField("default_project_id") + "/registry/blobs/" +
                    hex.substr(0, 2) + "/" + hex);
  }

  static std::string Digest(const std::string& bytes) {
    return "sha256:" + HexLower(Sha256(bytes));
  }

  TempDir work_;
};

// Follows two archives through pushes, a restart, untagging, a moved tag and a delete. Each step
// relies on the tags left by the one before, so the order of the steps matters.
TEST_F(RegistryTest, UploadedArchivesAreStoredByDigestUntilTheirLastTagGoes) {
  std::string tar = ImageTar("one", R"({"architecture":"amd64"})");
  output::Value pushed = Json({"registry", "push-tar", tar, "web"});
  EXPECT_EQ(pushed.GetString("name"), "web");
  EXPECT_EQ(pushed.GetString("tag"), "latest");
  EXPECT_EQ(pushed.GetString("status"), "stored");
  // The digest covers the whole tar file as uploaded. Pushing the same file again must therefore
  // lead to the same blob.
  EXPECT_EQ(pushed.GetString("digest"), Digest(ReadTextFile(tar)));
  EXPECT_EQ(pushed["size_bytes"], output::Value(static_cast<double>(ReadTextFile(tar).size())));
  EXPECT_EQ(pushed["layers"], output::Value(1.0));
  // The image id is the digest of the config file's bytes alone, so this literal has to match the
  // one packed above to the byte.
  EXPECT_EQ(pushed.GetString("image_id"), Digest(R"({"architecture":"amd64"})"));
  std::string blob = BlobPath(pushed.GetString("digest"));
  EXPECT_EQ(ReadTextFile(blob), ReadTextFile(tar));

  output::Value v1 = Json({"registry", "push-tar", tar, "web", "--tag", "v1"});
  EXPECT_EQ(v1.GetString("digest"), pushed.GetString("digest"));
  // The first user administers the platform; its figures count the image.
  RunResult stats = Zori({"admin", "stats"});
  // Two tags exist by now but they share one archive, and the figure stays 1. The newline in the
  // pattern keeps a longer number from matching.
  EXPECT_NE(stats.out.find("Images:       1\n"), std::string::npos) << stats.out;
  std::string other = ImageTar("two", R"({"architecture":"arm64"})");
  // The tag carries a dot, an underscore and a dash, characters that are allowed inside a tag.
  output::Value api = Json({"registry", "push-tar", other, "api", "--tag", "v1.0_rc-1"});

  RunResult list = Ok({"registry", "list"});
  // The first 28 characters are the ID column, 22 wide, and the start of NAME. The columns further
  // right are left unchecked.
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')).substr(0, 28), "ID                    NAME  ");
  // Two heading lines, then one row for each of web:latest, web:v1 and api:v1.0_rc-1.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2 + 3) << list.out;
  // Sorted by name, then tag.
  EXPECT_LT(list.out.find("api"), list.out.find("latest"));
  // The space after v1 matters: without it the search would stop at api's v1.0_rc-1, which stands
  // higher in the list.
  EXPECT_LT(list.out.find("latest"), list.out.find("v1 "));

  // What follows is answered by a new process, so tags and sizes have to come from the data
  // directory.
  Restart();
  output::Value web = Json({"registry", "get", "web"});
  ASSERT_TRUE(web["tags"].is_array());
  ASSERT_EQ(web["tags"].as_array().size(), 2u);
  EXPECT_EQ(web["tags"].as_array()[0].GetString("tag"), "latest");
  EXPECT_EQ(web["tags"].as_array()[1].GetString("tag"), "v1");
  // The image's size is summed over its tags although they share one blob: a 10240-byte archive
  // under two tags counts as 20480.
  EXPECT_EQ(web["size_bytes"], output::Value(2.0 * static_cast<double>(ReadTextFile(tar).size())));

  // The archive stays while a tag still names it.
  output::Value untagged = Json({"registry", "delete-tag", "web", "latest"});
  EXPECT_EQ(untagged["image_deleted"], output::Value(false));
  EXPECT_TRUE(FileExists(blob));
  // v1 was the last tag naming this digest, so the blob goes with it. The image name goes too,
  // which is why the get below reports it missing instead of showing an empty list.
  EXPECT_EQ(Json({"registry", "delete-tag", "web", "v1"})["image_deleted"], output::Value(true));
  EXPECT_FALSE(FileExists(blob));
  RunResult missing = Zori({"registry", "get", "web"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("image not found: web"), std::string::npos) << missing.out;

  // Moving a tag frees the archive it named; deleting an image frees all.
  std::string api_blob = BlobPath(api.GetString("digest"));
  // The tag pointed at `other`, which no other tag names, so moving it frees that blob. The bytes
  // of `tar` were freed above and have to be stored anew here.
  output::Value moved = Json({"registry", "push-tar", tar, "api", "--tag", "v1.0_rc-1"});
  EXPECT_FALSE(FileExists(api_blob));
  EXPECT_TRUE(FileExists(BlobPath(moved.GetString("digest"))));
  // Brings `other` back as api:latest, so that the delete has two tags with two different archives
  // to free.
  Json({"registry", "push-tar", other, "api"});
  output::Value deleted = Json({"registry", "delete", "api"});
  EXPECT_EQ(deleted["tags"], output::Value(2.0));
  EXPECT_FALSE(FileExists(BlobPath(moved.GetString("digest"))));
  EXPECT_FALSE(FileExists(api_blob));
  EXPECT_EQ(Ok({"registry", "list"}).out, "(no results)\n");

  RunResult audit = Ok({"audit", "list", "--resource-type", "image"});
  for (const char* op : {"push_image", "delete_image_tag", "delete_image"}) {
    EXPECT_NE(audit.out.find(op), std::string::npos) << op << "\n" << audit.out;
  }
}

TEST_F(RegistryTest, RemotePushIsRecordedButNotPulled) {
  // The source's tag 1.27 is not carried over: without --tag the record is filed under latest, as
  // with an archive.
  output::Value pushed = Json({"registry", "push", "docker.io/library/nginx:1.27", "nginx"});
  EXPECT_EQ(pushed.GetString("tag"), "latest");
  EXPECT_EQ(pushed.GetString("status"), "not_pulled_locally");
  EXPECT_EQ(pushed.GetString("source"), "docker.io/library/nginx:1.27");
  // With nothing pulled there are no bytes to hash, so the digest is null, not an empty string,
  // and the size is zero.
  EXPECT_TRUE(pushed["digest"].is_null());
  EXPECT_EQ(pushed["size_bytes"], output::Value(0.0));
  EXPECT_NE(pushed.GetString("note").find("not pulled"), std::string::npos);
  RunResult list = Ok({"registry", "list"});
  EXPECT_NE(list.out.find("nginx"), std::string::npos) << list.out;
  // An archive pushed over the record replaces it.
  std::string tar = ImageTar("real", "{}");
  // Same name and same default tag as the record, so the two meet in one entry. The single tag
  // checked below shows that it was replaced, not added to.
  Json({"registry", "push-tar", tar, "nginx"});
  output::Value image = Json({"registry", "get", "nginx"});
  ASSERT_EQ(image["tags"].as_array().size(), 1u);
  EXPECT_EQ(image["tags"].as_array()[0].GetString("status"), "stored");
}

TEST_F(RegistryTest, BadPushesAreRefusedAndStoreNothing) {
  std::string tar = ImageTar("ok", "{}");
  std::string bytes = ReadTextFile(tar);
  // 700 bytes hold one whole 512-byte header and 188 bytes of the next block: the header reads
  // well and the archive then stops short.
  WriteTextFile(work_ / "cut.tar", bytes.substr(0, 700));
  // 2048 bytes are exactly four blocks, so the length is fine and the refusal has to come from the
  // header.
  WriteTextFile(work_ / "text.tar", std::string(2048, 'x'));
  WriteTextFile(work_ / "empty.tar", "");
  std::string bare = ImageTar("bare", "{}", {"layer.tar"});
  // The manifest is there but points at a config.json that was not packed.
  std::string no_config = ImageTar("noconfig", "{}", {"manifest.json", "layer.tar"});
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The cases with a bad name or tag use the good archive, so nothing else can be the cause. The
  // last two ask for what the refused pushes would have created, and must not find it.
  for (const Case& c : std::vector<Case>{
           {{"registry", "push-tar", work_ / "cut.tar", "web"}, "not a tar archive: it is cut"},
           {{"registry", "push-tar", work_ / "text.tar", "web"}, "not a tar archive: bad header"},
           {{"registry", "push-tar", work_ / "empty.tar", "web"}, "the upload is empty"},
           {{"registry", "push-tar", bare, "web"}, "neither manifest.json nor index.json"},
           {{"registry", "push-tar", no_config, "web"}, "its config config.json is missing"},
           {{"registry", "push-tar", tar, "Web"}, "image names are"},
           {{"registry", "push-tar", tar, "web-"}, "image names are"},
           {{"registry", "push-tar", tar, "web", "--tag", "-x"}, "tags are"},
           {{"registry", "push-tar", tar, "web", "--tag", "a:b"}, "tags are"},
           {{"registry", "push", "nginx latest", "web"}, "source must be an image reference"},
           {{"registry", "delete-tag", "web", "latest"}, "tag not found: web:latest"},
           {{"registry", "delete", "web"}, "image not found: web"},
       }) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = Zori(c.args);
    EXPECT_EQ(r.status, 1);
    // Both streams are searched, since the cases differ in where their message is printed.
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(Ok({"registry", "list"}).out, "(no results)\n");
  // Not even an empty registry directory may remain, so a push has to be checked in full before
  // anything is created for it.
  EXPECT_FALSE(FileExists(data_ / ("projects/" + CredsField("default_project_id") + "/registry")));

  // This file cannot be opened, so the complaint has to name the path and appear on standard
  // error.
  RunResult unreadable = Zori({"registry", "push-tar", work_ / "nosuch.tar", "web"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("nosuch.tar"), std::string::npos) << unreadable.err;
}

TEST_F(RegistryTest, ImagesBelongToTheirProject) {
  std::string tar = ImageTar("one", "{}");
  Json({"registry", "push-tar", tar, "web"});
  std::string project = CredsField("default_project_id");
  // bob gets a profile and a default project of his own, so the calls below must name alice's
  // project to reach for it.
  Register("bob", "bob");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"registry", "get", "web", "--project", project},
           {"registry", "delete", "web", "--project", project},
           {"registry", "push-tar", tar, "web", "--tag", "bob", "--project", project}}) {
    RunResult r = Zori(args, "bob");
    EXPECT_EQ(r.status, 1) << args[1];
    // The answer is the one for a project that does not exist, so bob does not learn that the id
    // is real.
    EXPECT_NE(r.out.find("project not found"), std::string::npos) << r.out;
  }
  EXPECT_EQ(Zori({"registry", "list"}, "bob").out, "(no results)\n");
  // Bob pushed nothing: alice's one tag is all there is.
  std::string mine = Ok({"registry", "list"}).out;
  EXPECT_EQ(std::count(mine.begin(), mine.end(), '\n'), 2 + 1) << mine;
}

TEST_F(RegistryTest, LoginHandsDockerAFreshTokenThatIsStoredOnlyHashed) {
  // A docker that records how it was called.
  std::string bin = work_ / "bin";
  ::mkdir(bin.c_str(), 0700);
  // $0 is the script's own path, so the arguments and the input land beside it as docker.args and
  // docker.stdin. Mode 0755 lets it be executed.
  WriteTextFile(bin + "/docker",
                "#!/bin/sh\n"
                "echo \"$@\" > \"$0.args\"\ncat > \"$0.stdin\"\necho 'Login Succeeded'\n",
                0755);
  RunOptions options;
  // The test's directory is first on PATH, so the client finds this docker before an installed
  // one. /usr/bin and /bin stay because the script calls cat.
  options.env = {
      {"HOME", home_.path()}, {"PATH", bin + ":/usr/bin:/bin"}, {"ZORI_BASE_URL", server_->url()}};
  options.cwd = home_.path();
  RunResult login = RunProcess({"registry", "login"}, options);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  std::string host = "127.0.0.1:" + server_->port();
  EXPECT_EQ(login.out, "Login Succeeded\n\nRegistry: " + host +
                           "\nTo push an image:\n  docker build -t " + host +
                           "/<project_id>/<image>:latest .\n  docker push " + host +
                           "/<project_id>/<image>:latest\n");
  // The arguments of a process can be read by others on the machine, so the token has to arrive on
  // standard input and must not show up here.
  EXPECT_EQ(ReadTextFile(bin + "/docker.args"), "login " + host + " -u alice --password-stdin\n");
  std::string token = ReadTextFile(bin + "/docker.stdin");
  // A prefix of four characters and 64 more, 68 in all. A trailing newline sent along with the
  // token would make it 69.
  ASSERT_EQ(token.size(), 4u + 64u) << token;
  EXPECT_EQ(token.substr(0, 4), "zrt_");

  // The second login overwrites docker.stdin, so the first token had to be read before this line.
  ASSERT_EQ(RunProcess({"registry", "login"}, options).status, 0);
  EXPECT_NE(ReadTextFile(bin + "/docker.stdin"), token);  // every login gets its own

  std::string db = ReadTextFile(data_ / "platform.db");
  // SQLite in WAL mode can keep recent writes in this side file, so a search of the main file
  // alone could miss both the token and its hash.
  if (FileExists(data_ / "platform.db-wal")) db += ReadTextFile(data_ / "platform.db-wal");
  EXPECT_EQ(db.find(token), std::string::npos);
  // Finding the hash also shows that the search looks in the right place; without it, the absence
  // of the token would prove little.
  EXPECT_NE(db.find(HexLower(Sha256(token))), std::string::npos);

  // The answer says honestly that nothing here speaks docker's protocol.
  client::PrivateKey key = KeyOf();
  RawReply raw = Send("POST", "/auth/registry-token", "", {.username = "alice", .key = &key});
  EXPECT_EQ(raw.status, 201);
  auto answer = output::ParseJSON(raw.body);
  ASSERT_TRUE(answer.has_value()) << raw.body;
  EXPECT_NE(answer->GetString("note").find("serves no container registry protocol"),
            std::string::npos);
  EXPECT_FALSE(answer->GetString("expires_at").empty());
}

}  // namespace
}  // namespace zori::testing
