// /projects/{project}/registry: a project's container images, by name and
// tag. An uploaded image archive is checked (a tar holding an image
// manifest) and stored by its SHA-256 under DIR/projects/<id>/registry/,
// apart from the project's files. Nothing is fetched from remote
// registries: such a push is recorded with the status "not_pulled_locally".
// No registry protocol is served either, so the token of
// POST /auth/registry-token lets docker log in nowhere on this machine; it
// is issued, stored hashed and recorded all the same.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "local/api/fields.h"
#include "local/api/file_store.h"
#include "local/api/groups.h"

namespace zori::local {
namespace {

using output::Object;
using output::Value;

// The three limits count bytes, not characters. The checks below refuse longer text with a 400
// rather than trimming it.
constexpr size_t kMaxImageName = 128;
constexpr size_t kMaxTag = 128;
constexpr size_t kMaxSource = 512;
// Used when a push gives no tag or an empty one; both push paths apply it before CheckTag.
constexpr std::string_view kDefaultTag = "latest";
// One hour, added to the current time in seconds.
constexpr int64_t kRegistryTokenSeconds = 3600;
constexpr size_t kTokenBytes = 32;
constexpr size_t kTarBlock = 512;

// Values of the status column. RecordPush also tests for kNotPulled to decide whether the answer
// carries a note.
constexpr std::string_view kStored = "stored";
constexpr std::string_view kNotPulled = "not_pulled_locally";

// Deleting a project cascades to its images and from there to their tags, so a tag row needs its
// image row first. registry_tags.digest is bare hex, or NULL when a push stored no bytes, while
// image_id already carries its "sha256:" prefix. The index on (project_id, digest) matches the
// count that DropUnreferenced runs.
const Schema kRegistrySchema{"registry", {R"sql(
CREATE TABLE registry_images (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name)
) WITHOUT ROWID;
CREATE TABLE registry_tags (
  id TEXT NOT NULL UNIQUE,
  project_id TEXT NOT NULL,
  name TEXT NOT NULL,
  tag TEXT NOT NULL,
  digest TEXT,
  size_bytes INTEGER NOT NULL,
  layers INTEGER,
  image_id TEXT,
  source TEXT NOT NULL,
  status TEXT NOT NULL,
  pushed_by TEXT NOT NULL,
  pushed_at TEXT NOT NULL,
  PRIMARY KEY (project_id, name, tag),
  FOREIGN KEY (project_id, name) REFERENCES registry_images(project_id, name) ON DELETE CASCADE
);
CREATE INDEX registry_tags_by_digest ON registry_tags(project_id, digest);
CREATE TABLE registry_tokens (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  expires_at_s INTEGER NOT NULL
);
)sql"}};

// Ends in a space so that callers can append their WHERE clause directly. Tag queries that feed
// TagJson share this list, which keeps the answers of push, list and get in one shape.
constexpr const char* kTagColumns =
    "SELECT id, name, tag, size_bytes, pushed_at, pushed_by, digest, layers, image_id, source, "
    "status FROM registry_tags ";

// Each project has its own blob directory. The same archive pushed to two projects is therefore
// kept twice, and counting the tags of one project is enough to decide whether its copy can go.
std::string BlobsDir(Platform& platform, const std::string& project_id) {
  return platform.ProjectDir(project_id) + "/registry/blobs";
}

// Accepts exactly 64 lowercase hex digits, the form in which HexLower writes a SHA-256.
bool IsHexDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of(kHexLower) == std::string_view::npos;
}

// A tag row as the API shows it: digests in their "sha256:" form.
Value TagJson(Value row) {
  Object& o = row.as_object();
  // A NULL digest stays null, so a push without bytes does not show a bare "sha256:".
  if (o["digest"].is_string()) o["digest"] = Value("sha256:" + o["digest"].as_string());
  return row;
}

// One path component of a repository name, as image references spell it.
Result<std::string> CheckImageName(const std::string& name) {
  // The empty test must come first, since front() and back() are undefined on an empty string. The
  // casts matter too: isalnum is undefined for negative char values. It lets uppercase through,
  // but the character list at the end refuses it, so "App" fails and "my-app.1" passes.
  bool plain =
      !name.empty() && name.size() <= kMaxImageName &&
      std::isalnum(static_cast<unsigned char>(name.front())) &&
      std::isalnum(static_cast<unsigned char>(name.back())) &&
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos;
  if (!plain) {
    return Refuse(400, "image names are 1 to " + std::to_string(kMaxImageName) +
                           " lowercase letters, digits, '.', '_' or '-', starting and ending "
                           "with a letter or digit");
  }
  return name;
}

Result<std::string> CheckTag(const std::string& tag) {
  // Unlike image names, tags may hold uppercase letters, may start with '_' and may end in
  // punctuation: "_Rc1-" passes, "-rc1" does not. The empty test guards the front() calls.
  bool plain = !tag.empty() && tag.size() <= kMaxTag && tag.front() != '.' && tag.front() != '-' &&
               tag.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                   "0123456789._-") == std::string::npos;
  if (!plain) {
    return Refuse(400, "tags are 1 to " + std::to_string(kMaxTag) +
                           " letters, digits, '.', '_' or '-', not starting with '.' or '-'");
  }
  return tag;
}

Result<std::string> CheckSource(const std::string& source) {
  // Only the length and the characters are checked, not the grammar of a reference. Bytes from
  // 0x80 up fail whether char is signed (negative, so not above the space) or unsigned (not below
  // 0x7f).
  bool reference =
      !source.empty() && source.size() <= kMaxSource &&
      std::all_of(source.begin(), source.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (!reference) {
    return Refuse(400, "source must be an image reference of 1 to " + std::to_string(kMaxSource) +
                           " printable characters without spaces");
  }
  return source;
}

// What an image archive says about itself.
struct Archive {
  // Unset for an OCI layout or a manifest without a "Layers" list; RecordPush then stores NULL
  // rather than 0.
  std::optional<int64_t> layers;
  std::optional<std::string> image_id;  // "sha256:" and the digest of its config
};

// A tar number: octal digits (space or NUL ended), or base-256 for big ones.
std::optional<uint64_t> TarNumber(std::string_view field) {
  // The top bit of the first byte marks the base-256 form; the other seven bits are the highest
  // digits. A field of 0x80, zeros, then 0x01 0x00 gives 256.
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    uint64_t n = static_cast<unsigned char>(field[0]) & 0x7f;
    for (char c : field.substr(1)) {
      // Tested before the shift, which would otherwise push the high byte out and return a small,
      // wrong number.
      if (n > (UINT64_MAX >> 8)) return std::nullopt;
      n = (n << 8) | static_cast<unsigned char>(c);
    }
    return n;
  }
  // The octal form: leading spaces, digits, then only spaces or NULs. "0000644" and a NUL gives
  // 6*64 + 4*8 + 4 = 420.
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  uint64_t n = 0;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // If n passes this test, n * 8 fits and its low three bits are zero, so adding a digit of at
    // most 7 cannot overflow either.
    if (n > (UINT64_MAX >> 3)) return std::nullopt;
    n = n * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i) {
    // Anything else after the digits, such as an '8' or a letter, makes the whole field invalid
    // instead of ending the number early.
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  }
  // A blank field is no number; it must not read as zero, or an empty size would pass for an empty
  // file.
  if (!any) return std::nullopt;
  return n;
}

// A tar text field that fills its whole width has no NUL. find() then returns npos and substr
// keeps the full field.
std::string_view CString(std::string_view field) { return field.substr(0, field.find('\0')); }

// The regular files of a tar archive, by name. Every header's checksum
// must hold and every entry must be whole, so a truncated or foreign file
// is refused rather than stored as an image.
Result<std::map<std::string, std::string_view>> TarFiles(std::string_view bytes) {
  // The values are views into `bytes`, not copies, so the map must not outlive the buffer it was
  // built from. ReadArchive keeps to this by returning only a count and a string of its own.
  std::map<std::string, std::string_view> files;
  size_t at = 0;
  bool ended = false;
  while (at + kTarBlock <= bytes.size()) {
    std::string_view header = bytes.substr(at, kTarBlock);
    // One zero block ends the walk, and whatever follows it is ignored. `at` stays on that block,
    // which the check for an archive without entries relies on.
    if (header.find_first_not_of('\0') == std::string_view::npos) {
      ended = true;
      break;
    }
    uint64_t sum = 0;
    for (size_t i = 0; i < kTarBlock; ++i) {
      // The checksum is defined with its own eight bytes, 148 to 155, counted as spaces, because
      // it is not yet known while the sum is formed. The other bytes are added as unsigned values.
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    }
    auto stored_sum = TarNumber(header.substr(148, 8));
    auto size = TarNumber(header.substr(124, 12));
    if (!stored_sum || *stored_sum != sum || !size) {
      return Refuse(400, "not a tar archive: bad header at byte " + std::to_string(at));
    }
    at += kTarBlock;
    // The loop condition guarantees that `at` is still within the buffer here, so the subtraction
    // cannot wrap. Testing at + *size instead could overflow, since a base-256 size can be close
    // to the 64-bit limit.
    if (*size > bytes.size() - at) return Refuse(400, "not a tar archive: it is cut short");
    char type = header[156];
    // Type '0' and the older NUL both mean a regular file. Directories, links and other entries
    // are not listed, but their data is still stepped over below.
    if (type == '0' || type == '\0') {
      std::string name(CString(header.substr(0, 100)));
      std::string_view prefix = CString(header.substr(345, 155));
      // ustar splits long paths in two: prefix "blobs/sha256" and name "ab" become
      // "blobs/sha256/ab". Without the magic, these bytes need not be a prefix and are left alone.
      if (header.substr(257, 5) == "ustar" && !prefix.empty()) {
        name = std::string(prefix) + "/" + name;
      }
      while (name.starts_with("./")) name.erase(0, 2);
      // With a repeated name the later entry replaces the earlier one, as it would when the
      // archive is unpacked.
      files[name] = bytes.substr(at, *size);
    }
    // Data is padded to whole blocks, so the next header lies at the rounded-up size: 0 stays 0,
    // 512 stays 512 and 513 becomes 1024.
    at += (*size + kTarBlock - 1) / kTarBlock * kTarBlock;
  }
  // An archive without a closing zero block passes only if its last entry ends exactly at the end
  // of the buffer. A 100-byte file without padding makes 612 bytes, but `at` reaches 1024, so it
  // is refused.
  if (!ended && at != bytes.size()) return Refuse(400, "not a tar archive: it is cut short");
  // Reached with `at` still 0 when the buffer is empty or begins with a zero block.
  if (at == 0) return Refuse(400, "not a tar archive: it holds no entries");
  return files;
}

// An archive as `docker save` writes it (manifest.json, whose config names
// the image), or an OCI image layout (index.json).
Result<Archive> ReadArchive(std::string_view bytes) {
  ZORI_TRY_ASSIGN(auto files, TarFiles(bytes));
  Archive archive;
  auto manifest_file = files.find("manifest.json");
  // manifest.json takes precedence when both files are present. For an archive with index.json
  // alone, its presence is enough: its content is not read, and layers and image_id stay unset.
  if (manifest_file == files.end()) {
    if (files.contains("index.json")) return archive;
    return Refuse(400, "not an image archive: it holds neither manifest.json nor index.json");
  }
  auto manifest = output::ParseJSON(manifest_file->second);
  // The order of the tests matters: the list must be known to exist and to be non-empty before its
  // first element is looked at.
  if (!manifest || !manifest->is_array() || manifest->as_array().empty() ||
      !manifest->as_array()[0].is_object()) {
    return Refuse(400, "not an image archive: manifest.json is not a list of images");
  }
  // Only the first image of the list is described, even if the archive holds several.
  const Value& image = manifest->as_array()[0];
  if (image["Layers"].is_array()) {
    archive.layers = static_cast<int64_t>(image["Layers"].as_array().size());
  }
  std::string config = image.GetString("Config");
  if (!config.empty()) {
    // The path must match an entry name exactly as TarFiles stored it, that is, with any leading
    // "./" removed and the ustar prefix joined on.
    auto found = files.find(config);
    if (found == files.end()) {
      return Refuse(400, "not an image archive: its config " + Clip(config, 200) + " is missing");
    }
    // Computed from the config bytes in the archive, not taken from the config's file name.
    archive.image_id = "sha256:" + HexLower(Sha256(found->second));
  }
  return archive;
}

// Frees the stored archives that no tag of the project names any more.
// Called after the change has committed: until then they are still named.
void DropUnreferenced(Platform& platform, const std::string& project_id,
                      const std::set<std::string>& digests) {
  for (const std::string& digest : digests) {
    // The digest becomes part of a path that is unlinked, so text that is not a plain hex digest
    // is passed over.
    if (!IsHexDigest(digest)) continue;
    auto users = platform.db().SelectInt(
        "SELECT count(*) FROM registry_tags WHERE project_id = ? AND digest = ?",
        {project_id, digest});
    // If the count fails, the file is kept: a leftover archive only takes space, while removing
    // one still in use would break its tags.
    if (users && *users == 0) {
      ::unlink(files::ObjectPathIn(BlobsDir(platform, project_id), digest).c_str());
    }
  }
}

Result<Value> ImageJson(Platform& platform, const std::string& project_id,
                        const std::string& name) {
  // Looked up on its own so that an unknown image gives a 404 rather than an answer with an empty
  // tag list.
  ZORI_TRY_ASSIGN(auto image,
                  platform.db().SelectOne("SELECT name, created_at, updated_at FROM "
                                          "registry_images WHERE project_id = ? AND name = ?",
                                          {project_id, name}));
  if (!image) return Refuse(404, "image not found: " + name);
  ZORI_TRY_ASSIGN(auto rows,
                  platform.db().Select(
                      std::string(kTagColumns) + "WHERE project_id = ? AND name = ? ORDER BY tag",
                      {project_id, name}));
  int64_t size = 0;
  output::Array tags;
  for (Value& row : rows) {
    // The sum runs over tags, not over stored files: two tags naming the same 1000-byte archive
    // give 2000. Remote pushes add 0. It must be read before the row is moved away on the next
    // line.
    size += row["size_bytes"].as_int();
    tags.push_back(TagJson(std::move(row)));
  }
  Value answer(std::move(*image));
  answer.as_object()["size_bytes"] = Value(size);
  answer.as_object()["tags"] = Value(std::move(tags));
  return answer;
}

// One pushed tag, whatever it came from.
struct Push {
  std::string name;
  std::string tag;
  std::optional<std::string> digest;  // hex, when bytes were stored
  // Stays 0 when no bytes were stored.
  int64_t size = 0;
  Archive archive;
  std::string source;
  // A view, so it must refer to text that outlives the Push; both callers use the constants
  // kStored and kNotPulled.
  std::string_view status;
};

// Records `push` (a tag that exists moves to it) and answers the tag.
Result<Reply> RecordPush(Platform& platform, const Call& call, const ProjectAccess& access,
                         const Push& push) {
  // Set inside the transaction but needed after it, when the old archive can be released.
  std::optional<std::string> replaced;
  auto reply = platform.Transact([&](Database& db) -> Result<Reply> {
    std::string now = platform.NowText();
    // The image row comes before the tag row that refers to it. For an image that exists, only
    // updated_at changes and created_at keeps the time of the first push.
    ZORI_TRY(
        db.Exec("INSERT INTO registry_images (project_id, name, created_at, updated_at) "
                "VALUES (?, ?, ?, ?) ON CONFLICT (project_id, name) DO UPDATE SET updated_at = ?",
                {access.id, push.name, now, now, now}));
    ZORI_TRY_ASSIGN(
        auto previous,
        db.SelectOne(
            "SELECT digest FROM registry_tags WHERE project_id = ? AND name = ? AND tag = ?",
            {access.id, push.name, push.tag}));
    if (previous) {
      Value old(std::move(*previous));
      if (old["digest"].is_string()) replaced = old["digest"].as_string();
      // The old row has to go before the insert, since (project_id, name, tag) is the primary key.
      // As a result a tag that moves gets a new id.
      ZORI_TRY(db.Exec("DELETE FROM registry_tags WHERE project_id = ? AND name = ? AND tag = ?",
                       {access.id, push.name, push.tag}));
    }
    std::string id = Platform::NewId("img");
    ZORI_TRY(db.Exec(
        "INSERT INTO registry_tags (id, project_id, name, tag, digest, size_bytes, layers, "
        "image_id, source, status, pushed_by, pushed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, access.id, push.name, push.tag, push.digest ? SqlArg(*push.digest) : SqlArg(nullptr),
         push.size, push.archive.layers ? SqlArg(*push.archive.layers) : SqlArg(nullptr),
         push.archive.image_id ? SqlArg(*push.archive.image_id) : SqlArg(nullptr), push.source,
         push.status, call.Me().username, now}));
    // Reads like "sha256:<hex>, 1000 bytes" for an upload and "from <source>, not_pulled_locally"
    // for a remote push.
    std::string detail =
        push.digest ? "sha256:" + *push.digest + ", " + std::to_string(push.size) + " bytes"
                    : "from " + push.source + ", " + std::string(push.status);
    ZORI_TRY(
        platform.Audit(call, access.id, "push_image", "image", push.name + ":" + push.tag, detail));
    // Reads the new row back through kTagColumns, so the answer has the same fields as a listed
    // tag.
    ZORI_TRY_ASSIGN(auto row, db.SelectOne(std::string(kTagColumns) + "WHERE id = ?", {id}));
    Value answer = TagJson(Value(std::move(*row)));
    if (push.status == kNotPulled) {
      answer.as_object()["note"] = Value(
          "zori-local fetches nothing from remote registries: the push is recorded, the "
          "image is not pulled; upload its archive with 'zori registry push-tar'");
    }
    return Reply::Json(201, answer);
  });
  // Pushing the same bytes to the same tag leaves the digest equal and nothing is dropped. A
  // remote push over an uploaded tag has no digest, which compares as different, so the old
  // archive is checked for other users.
  if (reply && replaced && *replaced != push.digest) {
    DropUnreferenced(platform, access.id, {*replaced});
  }
  return reply;
}

Result<Reply> PushArchive(Platform& platform, Call& call, const ProjectAccess& access) {
  // Name, tag and archive are checked before PutObject runs, so a refused upload leaves no file
  // behind.
  ZORI_TRY_ASSIGN(auto name, CheckImageName(call.Query("name")));
  std::string tag_text = call.Query("tag");
  ZORI_TRY_ASSIGN(auto tag, CheckTag(tag_text.empty() ? std::string(kDefaultTag) : tag_text));
  if (call.body.empty()) return Refuse(400, "the upload is empty: send an image archive (tar)");
  ZORI_TRY_ASSIGN(auto archive, ReadArchive(call.body));
  // Stored before the change that names it: an archive nobody names costs
  // space, never correctness.
  ZORI_TRY_ASSIGN(auto digest, files::PutObject(BlobsDir(platform, access.id), call.body));
  return RecordPush(platform, call, access,
                    Push{.name = name,
                         .tag = tag,
                         .digest = digest,
                         .size = static_cast<int64_t>(call.body.size()),
                         .archive = archive,
                         .source = "upload",
                         .status = kStored});
}

Result<Reply> PushRemote(Platform& platform, Call& call, const ProjectAccess& access) {
  ZORI_TRY_ASSIGN(auto body, call.JsonObject());
  ZORI_TRY_ASSIGN(auto source, RequiredText(body, "source"));
  ZORI_TRY(CheckSource(source));
  ZORI_TRY_ASSIGN(auto name, RequiredText(body, "name"));
  ZORI_TRY(CheckImageName(name));
  ZORI_TRY_ASSIGN(auto tag_text, OptionalText(body, "tag"));
  // *tag_text is read only when value_or("") was not empty, which also means the optional holds a
  // value.
  ZORI_TRY_ASSIGN(auto tag,
                  CheckTag(tag_text.value_or("").empty() ? std::string(kDefaultTag) : *tag_text));
  // The fields left out keep their defaults: no digest, size 0 and no archive details, which
  // RecordPush stores as NULL, 0 and NULL.
  return RecordPush(platform, call, access,
                    Push{.name = name, .tag = tag, .source = source, .status = kNotPulled});
}

// One path, two bodies: a JSON request names a remote image, anything else
// is the image archive itself.
Result<Reply> PushImage(Platform& platform, Call& call) {
  // The role is checked before either branch looks at the body.
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  std::string type = call.Header("Content-Type");
  // Parameters are cut off and case is ignored, so "Application/JSON; charset=utf-8" still counts
  // as JSON. Without a ';' find() gives npos and the whole value is kept.
  type = LowerAscii(type.substr(0, type.find(';')));
  if (type == "application/json") return PushRemote(platform, call, access);
  return PushArchive(platform, call, access);
}

Result<Reply> ListImages(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  // One entry per tag, not per image: an image with three tags appears three times, in adjacent
  // rows.
  ZORI_TRY_ASSIGN(auto rows, platform.db().Select(std::string(kTagColumns) +
                                                      "WHERE project_id = ? ORDER BY name, tag",
                                                  {access.id}));
  output::Array tags;
  for (Value& row : rows) tags.push_back(TagJson(std::move(row)));
  return Reply::Json(Value(std::move(tags)));
}

// An image the caller may use, as OpenImage found it.
struct OpenedImage {
  ProjectAccess access;
  std::string name;
};

// Checks the role and the spelling of the name, but not that the image exists; each handler finds
// that out with its own query and answers 404 itself.
Result<OpenedImage> OpenImage(Platform& platform, const Call& call) {
  ZORI_TRY_ASSIGN(auto access, platform.RequireRole(call, call.Param("project"), Role::kMember));
  ZORI_TRY_ASSIGN(auto name, CheckImageName(call.Param("image")));
  return OpenedImage{access, name};
}

Result<Reply> GetImage(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto image, OpenImage(platform, call));
  ZORI_TRY_ASSIGN(auto answer, ImageJson(platform, image.access.id, image.name));
  return Reply::Json(answer);
}

// DISTINCT and the set reduce tags that share an archive to one digest. Tags without stored bytes
// are left out, since they have no file to free.
Result<std::set<std::string>> Digests(Database& db, const std::string& project_id,
                                      const std::string& name) {
  ZORI_TRY_ASSIGN(
      auto rows,
      db.Select("SELECT DISTINCT digest FROM registry_tags WHERE project_id = ? AND name = ? "
                "AND digest IS NOT NULL",
                {project_id, name}));
  std::set<std::string> digests;
  for (const Value& row : rows) digests.insert(row.GetString("digest"));
  return digests;
}

Result<Reply> DeleteImage(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto image, OpenImage(platform, call));
  std::set<std::string> digests;
  auto reply = platform.Transact([&](Database& db) -> Result<Reply> {
    // The digests and the tag count must be read before the delete, because the cascade removes
    // the rows they come from.
    ZORI_TRY_ASSIGN(auto named, Digests(db, image.access.id, image.name));
    digests = std::move(named);
    ZORI_TRY_ASSIGN(
        auto tags,
        db.SelectInt("SELECT count(*) FROM registry_tags WHERE project_id = ? AND name = ?",
                     {image.access.id, image.name}));
    // The tags go with it (the foreign key cascades).
    ZORI_TRY_ASSIGN(auto deleted,
                    db.Exec("DELETE FROM registry_images WHERE project_id = ? AND name = ?",
                            {image.access.id, image.name}));
    // No row deleted means there was no such image. The refusal makes `reply` a failure, so
    // DropUnreferenced is not called.
    if (deleted == 0) return Refuse(404, "image not found: " + image.name);
    ZORI_TRY(platform.Audit(call, image.access.id, "delete_image", "image", image.name,
                            std::to_string(tags) + " tags"));
    return Reply::Json(Value(
        Object{{"deleted", Value(true)}, {"name", Value(image.name)}, {"tags", Value(tags)}}));
  });
  if (reply) DropUnreferenced(platform, image.access.id, digests);
  return reply;
}

Result<Reply> DeleteTag(Platform& platform, Call& call) {
  ZORI_TRY_ASSIGN(auto image, OpenImage(platform, call));
  ZORI_TRY_ASSIGN(auto tag, CheckTag(call.Param("tag")));
  std::set<std::string> digests;
  auto reply = platform.Transact([&](Database& db) -> Result<Reply> {
    ZORI_TRY_ASSIGN(
        auto row,
        db.SelectOne(
            "SELECT digest FROM registry_tags WHERE project_id = ? AND name = ? AND tag = ?",
            {image.access.id, image.name, tag}));
    if (!row) return Refuse(404, "tag not found: " + image.name + ":" + tag);
    // A tag recorded by a remote push has a NULL digest and leaves nothing to free.
    if (std::string digest = Value(std::move(*row)).GetString("digest"); !digest.empty()) {
      digests.insert(digest);
    }
    ZORI_TRY(db.Exec("DELETE FROM registry_tags WHERE project_id = ? AND name = ? AND tag = ?",
                     {image.access.id, image.name, tag}));
    // An image is its tags: without any it is gone too.
    ZORI_TRY_ASSIGN(
        auto emptied,
        db.Exec("DELETE FROM registry_images WHERE project_id = ? AND name = ? AND NOT EXISTS "
                "(SELECT 1 FROM registry_tags t WHERE t.project_id = ? AND t.name = ?)",
                {image.access.id, image.name, image.access.id, image.name}));
    // `emptied` is 1 when this was the image's last tag and 0 while others remain; it cannot be
    // more, as project and name are the primary key of registry_images.
    ZORI_TRY(platform.Audit(call, image.access.id, "delete_image_tag", "image",
                            image.name + ":" + tag, emptied ? "last tag" : ""));
    return Reply::Json(Value(Object{{"deleted", Value(true)},
                                    {"name", Value(image.name)},
                                    {"tag", Value(tag)},
                                    {"image_deleted", Value(emptied > 0)}}));
  });
  // Another tag of the project may still name the same archive; DropUnreferenced counts again and
  // then keeps the file.
  if (reply) DropUnreferenced(platform, image.access.id, digests);
  return reply;
}

// A short-lived password for docker. It is shown once and kept only as its
// hash; nothing on this machine takes it, which the answer says.
Result<Reply> RegistryToken(Platform& platform, Call& call) {
  const User& me = call.Me();
  return platform.Transact([&](Database& db) -> Result<Reply> {
    int64_t now = platform.Now();
    // Each issue clears this user's expired tokens first, so they do not pile up. A token counts
    // as expired from the very second in expires_at_s.
    ZORI_TRY(db.Exec("DELETE FROM registry_tokens WHERE user_id = ? AND expires_at_s <= ?",
                     {me.id, now}));
    unsigned char bytes[kTokenBytes];
    randombytes_buf(bytes, sizeof bytes);
    // 32 random bytes give 64 hex digits, so a token is 68 characters long with its prefix.
    std::string token =
        "zrt_" + HexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // sodium_memzero is used because a compiler may drop a plain memset on a buffer that is not
    // read again.
    sodium_memzero(bytes, sizeof bytes);
    std::string id = Platform::NewId("rtk");
    std::string expires_at = Platform::TimeText(now + kRegistryTokenSeconds);
    // The hash covers the whole token, "zrt_" included, so a lookup by token_hash has to hash the
    // same full text.
    ZORI_TRY(db.Exec(
        "INSERT INTO registry_tokens (id, user_id, token_hash, created_at, expires_at_s) "
        "VALUES (?, ?, ?, ?, ?)",
        {id, me.id, HexLower(Sha256(token)), platform.NowText(), now + kRegistryTokenSeconds}));
    // The project is empty because a token belongs to a user. The record names the token's id and
    // expiry, not the token itself.
    ZORI_TRY(platform.Audit(call, "", "issue_registry_token", "registry_token", id,
                            "expires " + expires_at));
    return Reply::Json(201, Value(Object{{"id", Value(id)},
                                         {"username", Value(me.username)},
                                         {"token", Value(token)},
                                         {"expires_at", Value(expires_at)},
                                         {"note", Value("zori-local serves no container registry "
                                                        "protocol, so docker cannot log in or push "
                                                        "here; upload image archives with 'zori "
                                                        "registry push-tar'")}}));
  });
}

}  // namespace

// The handlers capture by reference and run after this function has returned, so `platform` must
// outlive the router. They must not use `registry` or `image`, which are locals and gone by then.
void RegisterRegistry(Router& router, Platform& platform) {
  platform.AddSchema(kRegistrySchema);
  const std::string registry = "/projects/{project}/registry";
  const std::string image = registry + "/images/{image}";
  router.Add("GET", registry + "/images", [&](Call& c) { return ListImages(platform, c); });
  router.Add(
      "POST", registry + "/push", [&](Call& c) { return PushImage(platform, c); },
      Admission::kSigned, RunsOn::kWorkers);  // an upload
  router.Add("GET", image, [&](Call& c) { return GetImage(platform, c); });
  router.Add("DELETE", image, [&](Call& c) { return DeleteImage(platform, c); });
  router.Add("DELETE", image + "/tags/{tag}", [&](Call& c) { return DeleteTag(platform, c); });
  router.Add("POST", "/auth/registry-token", [&](Call& c) { return RegistryToken(platform, c); });
}

}  // namespace zori::local
