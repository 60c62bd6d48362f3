// The dashboard's pages over what lives beside the platform database: each
// project's own SQL database, stored files, and the mail caught in the
// outbox.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "local/api/fields.h"
#include "local/api/file_store.h"
#include "local/api/sql_sandbox.h"
#include "local/dashboard/html.h"
#include "local/dashboard/mail.h"
#include "local/dashboard/pages.h"

namespace zori::local::dashboard {

using output::Object;
using output::Value;

namespace {

// How much of a file or a mail a page shows.
constexpr size_t kPreviewBytes = 64 * 1024;
// MailMessagePage's note says "first MiB" in words, so it has to change along with this value.
constexpr size_t kMailBytes = 1 << 20;
// A table's page is read within this; a slow view is cut off.
constexpr auto kSqlTimeout = std::chrono::seconds(5);

// Images the browser shows in an <img>. SVG is left out: it is a document
// that can carry script when opened on its own.
constexpr std::string_view kImageTypes[] = {
    "image/png",  "image/jpeg", "image/gif",    "image/webp",
    "image/avif", "image/bmp",  "image/x-icon", "image/vnd.microsoft.icon"};

std::string Str(const Value& v) { return v.is_string() ? v.as_string() : output::Render(v); }

// Reduces a content type to a form that can be compared with kImageTypes: "Image/PNG ; q=1" is cut
// at the semicolon, loses its blank and becomes image/png. Without a semicolon, substr takes the
// whole string.
std::string MediaType(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  type.erase(
      std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
      type.end());
  return LowerAscii(type);
}

bool IsImageType(std::string_view media) {
  return std::find(std::begin(kImageTypes), std::end(kImageTypes), media) != std::end(kImageTypes);
}

// Up to `limit` bytes of a regular file, not following a link.
Result<std::string> ReadHead(const std::string& path, size_t limit, uint64_t* size) {
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link, which then gets
  // the same 404 as a missing file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Refuse(404, "The file cannot be read.");
  struct stat st {};
  // The open descriptor is checked, not the path, so what was checked is also what gets read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(404, "Not a file.");
  // The full size, not the amount read: callers compare the two to tell whether the content was
  // cut.
  if (size) *size = static_cast<uint64_t>(st.st_size);
  std::string bytes(std::min<uint64_t>(limit, static_cast<uint64_t>(st.st_size)), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // An error or an early end, as when the file shrank after fstat, is not a failure: the caller
    // gets the bytes read so far.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Text cut at `limit` may end inside a UTF-8 sequence; that tail is not
// held against it.
bool LooksLikeText(std::string_view bytes, bool cut) {
  // If the cut falls between the two bytes of é, the lone first byte is removed before the test.
  // An uncut file is not trimmed, so a broken ending there is tested too.
  if (cut) bytes.remove_suffix(Utf8UnfinishedTail(bytes));
  return files::IsText(bytes);
}

// The deadline is on the heap because LimitRunTime is given its address, which has to stay the
// same when this struct is moved. It is declared before db so that it is destroyed after it, and
// the connection never outlives the time point it was given.
struct ProjectSql {
  std::unique_ptr<std::chrono::steady_clock::time_point> deadline;
  Database db;
};

// The project's database, read-only and sandboxed as the API's queries
// open it; nullopt when nobody wrote to it yet (it is not created here).
Result<std::optional<ProjectSql>> OpenProjectSql(Platform& platform, const std::string& id) {
  std::string path = platform.ProjectDir(id) + "/database.sqlite";
  std::error_code ec;
  // With an error code exists() does not throw; a path that cannot be looked at counts as no
  // database.
  if (!std::filesystem::exists(path, ec)) return std::optional<ProjectSql>();
  ZORI_TRY_ASSIGN(auto db, Database::Open(path, OpenMode::kReadOnly));
  Sandbox(db.raw());
  // Set once per opening, so the table list and the rows of SqlTablePage share the same five
  // seconds.
  auto deadline = std::make_unique<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now() + kSqlTimeout);
  LimitRunTime(db.raw(), deadline.get());
  return std::optional<ProjectSql>(ProjectSql{std::move(deadline), std::move(db)});
}

// Names with SQLite's own sqlite_ prefix are left out. SqlTablePage accepts only names from this
// list, so those cannot be opened by address either.
Result<Rows> Tables(Database& db) {
  return QueryRows(db,
                   "SELECT name, type FROM sqlite_schema WHERE type IN ('table', 'view') "
                   "AND name NOT LIKE 'sqlite_%' ORDER BY name",
                   {}, 10000);
}

// A quote inside the name is doubled, as SQL asks: a"b becomes "a""b". Identifiers cannot be bound
// as parameters, which is why SqlTablePage needs this.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::vector<std::pair<std::string, std::string>> SqlTrail(const Object& project) {
  auto trail = ProjectTrail(project);
  trail.emplace_back(ProjectPath(project.at("id").as_string(), "/sql"), "SQL tables");
  return trail;
}

}  // namespace

Result<Reply> SqlPage(Platform& platform, const Dashboard&, const Call& call) {
  // The project has to be found before its id is used to build a file path in OpenProjectSql.
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  ZORI_TRY_ASSIGN(auto sql, OpenProjectSql(platform, id));
  std::vector<std::vector<std::string>> cells;
  // A project without a database gets the page with "No tables." rather than an error.
  if (sql) {
    ZORI_TRY_ASSIGN(auto tables, Tables(sql->db));
    for (const auto& r : tables.rows) {
      cells.push_back(
          {Anchor(Link(ProjectPath(id, "/sql/table"), {{"name", Str(r[0])}}), Str(r[0])),
           Html(Str(r[1]))});
    }
  }
  std::string body = RenderTable({"Name", "Kind"}, cells, "No tables.");
  return HtmlReply(200, RenderPage("SQL tables", ProjectTrail(project), body));
}

Result<Reply> SqlTablePage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  std::string name = call.Query("name");
  ZORI_TRY_ASSIGN(auto sql, OpenProjectSql(platform, id));
  if (!sql) return Refuse(404, "There is no table " + name + ".");
  Database& db = sql->db;
  ZORI_TRY_ASSIGN(auto tables, Tables(db));
  // Only a name the schema holds is quoted into the statement.
  bool known = std::any_of(tables.rows.begin(), tables.rows.end(),
                           [&](const auto& r) { return Str(r[0]) == name; });
  if (!known) return Refuse(404, "There is no table " + name + ".");
  int64_t page = PageNumber(call);
  // One row more than a page is asked for, only to learn whether a next page exists. With a page
  // size of 50, page 3 would skip 100 rows and ask for 51; if 51 come, more is true and the last
  // one is dropped.
  auto rows = QueryRows(db, "SELECT * FROM " + QuoteIdentifier(name) + " LIMIT ? OFFSET ?",
                        {Value(kPageSize + 1), Value((page - 1) * kPageSize)}, kPageSize + 1);
  // A view can be listed and still fail to run, or run out of time, so the cause is put into the
  // answer.
  if (!rows) return Refuse(500, "The table cannot be read: ", rows.error());
  bool more = rows->rows.size() > static_cast<size_t>(kPageSize);
  if (more) rows->rows.resize(static_cast<size_t>(kPageSize));
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows->rows) {
    std::vector<std::string> line;
    for (const Value& v : r) line.push_back(Cell(v));
    cells.push_back(std::move(line));
  }
  std::string body = RenderTable(rows->columns, cells, "No rows.");
  body += RenderPager(ProjectPath(id, "/sql/table"), {{"name", name}}, page, more);
  return HtmlReply(200, RenderPage("Table " + name, SqlTrail(project), body));
}

Result<Reply> FilesPage(Platform& platform, const Dashboard&, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  int64_t page = PageNumber(call);
  // This reads the platform database, not the project's own, and lists the default branch only.
  // Paging needs the fixed order by path: without it files could be repeated or skipped between
  // pages.
  ZORI_TRY_ASSIGN(auto rows,
                  QueryRows(platform.db(),
                            "SELECT path, size_bytes, content_type, is_public, updated_at "
                            "FROM repo_files WHERE project_id = ? AND branch = ? ORDER BY path "
                            "LIMIT ? OFFSET ?",
                            {Value(id), Value(files::kDefaultBranch), Value(kPageSize + 1),
                             Value((page - 1) * kPageSize)},
                            kPageSize + 1));
  bool more = rows.rows.size() > static_cast<size_t>(kPageSize);
  if (more) rows.rows.resize(static_cast<size_t>(kPageSize));
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows.rows) {
    bool is_public = r[3].is_number() && r[3].as_int() != 0;
    cells.push_back({Anchor(Link(ProjectPath(id, "/file"), {{"path", Str(r[0])}}), Str(r[0])),
                     Cell(r[1]), Cell(r[2]), is_public ? "public" : "private", Cell(r[4])});
  }
  std::string body =
      RenderTable({"Path", "Bytes", "Content type", "Access", "Updated"}, cells, "No files.");
  body += RenderPager(ProjectPath(id, "/files"), {}, page, more);
  return HtmlReply(200, RenderPage("Files", ProjectTrail(project), body));
}

Result<Reply> FilePage(Platform& platform, const Dashboard& dashboard, const Call& call) {
  ZORI_TRY_ASSIGN(auto project, FindProject(platform, call.Param("project")));
  const std::string& id = call.Param("project");
  std::string path = call.Query("path");
  ZORI_TRY_ASSIGN(auto row, files::Current(platform, id, files::kDefaultBranch, path));
  if (!row) return Refuse(404, "There is no file " + path + " in this project.");
  Object& file = *row;
  std::string type = Str(file["content_type"]);
  std::string body = "<p>" + Html(Str(file["size_bytes"])) + " bytes, " + Html(type) +
                     ", updated " + Html(Str(file["updated_at"])) + ", SHA-256 " +
                     Html(Str(file["blob"])) + "</p>\n";
  if (IsImageType(MediaType(type))) {
    // No image bytes are read here; the browser fetches them from FileImage. The mac covers both
    // the project and the path, so it does not fit another file, and since its key is drawn at
    // every start, a link from an earlier run is refused.
    std::string src =
        Link(ProjectPath(id, "/image"), {{"path", path}, {"mac", dashboard.ImageMac(id, path)}});
    body += "<p><img class=\"preview\" src=\"" + Html(src) + "\" alt=\"" + Html(path) + "\"></p>\n";
  } else {
    ZORI_TRY_ASSIGN(auto stored, files::BlobPath(platform, id, Str(file["blob"])));
    uint64_t size = 0;
    ZORI_TRY_ASSIGN(auto head, ReadHead(stored, kPreviewBytes, &size));
    // A 100000-byte file gives a head of 65536 bytes, so cut is true and the note says that the
    // first 64 KiB of 100000 bytes are shown.
    bool cut = size > head.size();
    if (LooksLikeText(head, cut)) {
      body += "<pre>" + Html(head) + "</pre>\n";
      if (cut) {
        body += "<p class=\"note\">The first " + std::to_string(kPreviewBytes / 1024) + " KiB of " +
                std::to_string(size) + " bytes are shown.</p>\n";
      }
    } else {
      body += "<p class=\"note\">Binary content; no preview.</p>\n";
    }
  }
  auto trail = ProjectTrail(project);
  trail.emplace_back(ProjectPath(id, "/files"), "Files");
  return HtmlReply(200, RenderPage(path, trail, body));
}

// An image of a file page. The address carries a proof that a dashboard
// page made it, so a page that merely shares the origin cannot load a
// project's images and read their pixels.
Result<Reply> FileImage(Platform& platform, const Dashboard& dashboard, const Call& call) {
  const std::string& id = call.Param("project");
  std::string path = call.Query("path");
  // Checked before any lookup, so a wrong mac gets the same 403 whether or not the file exists.
  if (!dashboard.ImageMacMatches(id, path, call.Query("mac"))) {
    return Refuse(403, "This image is shown on its file's page only.");
  }
  ZORI_TRY_ASSIGN(auto row, files::Current(platform, id, files::kDefaultBranch, path));
  if (!row) return Refuse(404, "There is no file " + path + " in this project.");
  std::string media = MediaType(Str((*row)["content_type"]));
  // The mac stands for the path, not for the content, and the file may have been replaced since
  // the page was made, so its type is checked again.
  if (!IsImageType(media)) return Refuse(404, "The file is not an image.");
  ZORI_TRY_ASSIGN(auto stored, files::BlobPath(platform, id, Str((*row)["blob"])));
  Reply reply;
  reply.file = stored;
  reply.content_type = media;
  return reply;
}

Result<Reply> MailPage(Platform& platform, const Dashboard&, const Call& call) {
  std::string outbox = platform.data_dir() + "/outbox";
  std::vector<std::string> names = ListMail(outbox);
  std::string body;
  if (names.empty()) {
    body = "<p class=\"empty\">No mail caught yet.</p>\n";
    return HtmlReply(200, RenderPage("Caught mail", {}, body));
  }
  int64_t page = PageNumber(call);
  // With 120 messages and a page size of 50, page 3 would cover 100 up to 120 and have no next
  // page. On page 4 first would be 150 and last 120, so the loop does not run and the table is
  // empty.
  size_t first = static_cast<size_t>((page - 1) * kPageSize);
  size_t last = std::min(names.size(), first + static_cast<size_t>(kPageSize));
  std::vector<std::vector<std::string>> cells;
  for (size_t i = first; i < last; ++i) {
    // Only the head is needed for the listing.
    auto head = ReadHead(outbox + "/" + names[i], kPreviewBytes, nullptr);
    // A message that cannot be read, perhaps deleted since the listing, still gets its row, with
    // empty headers and "(no subject)".
    MailMessage message = head ? ParseMail(*head) : MailMessage{};
    std::string subject = message.Header("Subject");
    // Clipped before it is escaped, so the cut cannot fall inside an HTML entity.
    cells.push_back({Html(CaughtAt(names[i])), Html(message.Header("From")),
                     Html(Clip(message.Header("To"), 300)),
                     Anchor(Link("/_dashboard/mail/message", {{"name", names[i]}}),
                            subject.empty() ? "(no subject)" : Clip(subject, 300))});
  }
  body =
      "<p class=\"note\">Messages to addresses without an account here, as they would have "
      "been sent; newest first.</p>\n";
  body += RenderTable({"Caught", "From", "To", "Subject"}, cells, "No mail caught yet.");
  body += RenderPager("/_dashboard/mail", {}, page, last < names.size());
  return HtmlReply(200, RenderPage("Caught mail", {}, body));
}

Result<Reply> MailMessagePage(Platform& platform, const Dashboard&, const Call& call) {
  std::string name = call.Query("name");
  // The name comes from the address and is joined to the outbox path below, so it has to pass this
  // test first.
  if (!IsMailName(name)) return Refuse(404, "There is no such message.");
  uint64_t size = 0;
  auto bytes = ReadHead(platform.data_dir() + "/outbox/" + name, kMailBytes, &size);
  if (!bytes) return Refuse(404, "There is no such message.");
  MailMessage message = ParseMail(*bytes);
  std::vector<std::vector<std::string>> cells;
  for (const auto& [header, value] : message.headers) {
    cells.push_back({Html(header), Html(Clip(value, 2000))});
  }
  std::string body = RenderTable({"Header", "Value"}, cells, "No headers.");
  body += "<h2>Text</h2>\n";
  if (message.has_text) {
    body += "<pre>" + Html(message.text) + "</pre>\n";
  } else {
    body += "<p class=\"empty\">The message has no text part.</p>\n";
  }
  if (size > bytes->size()) {
    body += "<p class=\"note\">The message is " + std::to_string(size) +
            " bytes; its first MiB is shown.</p>\n";
  }
  std::string subject = message.Header("Subject");
  return HtmlReply(200, RenderPage(subject.empty() ? "(no subject)" : subject,
                                   {{"/_dashboard/mail", "Caught mail"}}, body));
}

}  // namespace zori::local::dashboard
